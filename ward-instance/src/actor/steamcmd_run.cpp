#include "actor/steamcmd_run.h"

#include <boost/asio/this_coro.hpp>

namespace ward::instance::detail {

namespace asio = boost::asio;

asio::awaitable<core::CoreErrorOr<std::uint64_t>> ensure_then_install(std::shared_ptr<core::SteamOps> steam, std::filesystem::path install_dir,
    std::optional<std::uint64_t> target_buildid, bool validate, core::ProgressCallback progress)
{
    // The operations report a cancellation as their error; an exception from the frame would hide it.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!steam)
        co_return core::fail(core::CoreError::steam("this actor has no SteamCMD to install the server with"));
    auto ensured = co_await steam->ensure_steamcmd();
    if (!ensured)
        co_return core::fail(std::move(ensured).error());
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return core::fail(core::CoreError::cancelled("the install was cancelled before SteamCMD started"));
    co_return co_await steam->install_or_update(std::move(install_dir), target_buildid, validate, std::move(progress));
}

} // namespace ward::instance::detail

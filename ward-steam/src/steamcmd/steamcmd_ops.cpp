#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/steam/steamcmd_ops.h>

namespace ward::steam {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<SteamCmdOps> SteamCmdOps::create(SteamCmdOptions options)
{
    // Resolve the data folder once: a symbolic link above the SteamCMD folder (a linked home or data folder) is
    // the operator's choice, and every later check of links starts below it.
    std::error_code ec;
    auto parent = fs::weakly_canonical(options.steamcmd_dir.parent_path(), ec);
    if (!ec && !options.steamcmd_dir.filename().empty())
        options.steamcmd_dir = parent / options.steamcmd_dir.filename();
    if (!options.runner)
        options.runner = make_confined_runner();
    return std::make_shared<SteamCmdOps>(Private {}, std::move(options));
}

SteamCmdOps::SteamCmdOps(Private, SteamCmdOptions options)
    : m_options(std::move(options))
{
}

asio::awaitable<SteamOr<RunOutput>> SteamCmdOps::run_steamcmd(std::vector<std::string> args, std::optional<std::chrono::seconds> deadline)
{
    auto const& dir = m_options.steamcmd_dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        co_return steam_fail(SteamError::steam(fmt::format(
            "SteamCMD is not installed for this data directory (import-only). It is installed automatically the first "
            "time you create a server with instance_create; import does not download it. ({} does not exist)",
            dir.string())));
    auto runner = m_options.runner;
    if (!deadline)
        co_return co_await runner->run_confined(program_file(), std::move(args), dir);

    asio::steady_timer timer { co_await asio::this_coro::executor, *deadline };
    auto first = co_await (runner->run_confined(program_file(), std::move(args), dir)
        || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0)
        co_return std::get<0>(std::move(first));
    co_return steam_fail(SteamError::steam(fmt::format(
        "SteamCMD did not answer within {} seconds and was stopped. Hostwarden gives this check a short deadline of "
        "its own so a wedged Steam connection cannot hold up installs and updates behind it; nothing was installed or "
        "changed. Try again in a moment.",
        deadline->count())));
}

namespace {

using RunChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SteamOr<RunOutput>)>;

asio::awaitable<SteamOr<RunOutput>> run_owned(std::shared_ptr<SteamCmdOps> ops, std::vector<std::string> args)
{
    co_return co_await ops->run_steamcmd(std::move(args), std::nullopt);
}

} // namespace

asio::awaitable<SteamOr<RunOutput>> SteamCmdOps::run_with_progress(std::vector<std::string> args, ProgressCallback progress)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    ConsoleLogFollower follower { m_options.steamcmd_dir / "logs" / "console_log.txt" };

    // The run goes on as a task of its own while this one follows the log; the signal stops it when this
    // operation is cancelled, and outlives it in the task's completion handler.
    auto done = std::make_shared<RunChannel>(executor, 1);
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, run_owned(shared_from_this(), std::move(args)),
        asio::bind_cancellation_slot(stop->slot(), [done, stop](std::exception_ptr failure, SteamOr<RunOutput> result) {
            if (failure)
                result = steam_fail(SteamError::process("the steamcmd run ended with an unexpected fault"));
            // NB: async_send, not try_send: in Boost 1.81 a cancelled receive makes try_send fail on an empty buffer.
            done->async_send(boost::system::error_code {}, std::move(result), asio::detached);
        }));

    asio::steady_timer tick { executor };
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            stop->emit(asio::cancellation_type::terminal);
            auto [ec, last] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return std::move(last);
        }
        tick.expires_at(next);
        // NB: a parallel group hands back every operation's outcome, so a result that arrives just as the tick
        // wins is still seen (`||` would drop it).
        auto [order, receive_ec, result, tick_ec] = co_await asio::experimental::make_parallel_group(
            done->async_receive(asio::deferred), tick.async_wait(asio::deferred))
                                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)tick_ec;
        if (!receive_ec)
            co_return std::move(result);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            stop->emit(asio::cancellation_type::terminal);
            auto [ec, last] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return std::move(last);
        }
        for (auto const& line : follower.poll())
            if (progress)
                progress(line);
        // Missed ticks are skipped, not caught up.
        next += m_options.progress_tick;
        auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now + m_options.progress_tick;
    }
}

asio::awaitable<core::CoreErrorOr<void>> SteamCmdOps::ensure_steamcmd()
{
    auto result = co_await bootstrap();
    if (!result)
        co_return core::fail(to_core_error(result.error()));
    co_return core::CoreErrorOr<void> {};
}

asio::awaitable<core::CoreErrorOr<std::uint64_t>> SteamCmdOps::install_or_update(fs::path install_dir,
    std::optional<std::uint64_t> target_buildid, bool validate, ProgressCallback progress)
{
    auto result = co_await install(std::move(install_dir), target_buildid, validate, std::move(progress));
    if (!result)
        co_return core::fail(to_core_error(result.error()));
    co_return *result;
}

asio::awaitable<core::CoreErrorOr<std::uint64_t>> SteamCmdOps::remote_buildid()
{
    auto result = co_await query_remote_buildid();
    if (!result)
        co_return core::fail(to_core_error(result.error()));
    co_return *result;
}

} // namespace ward::steam

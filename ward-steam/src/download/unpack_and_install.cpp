/*
 * Extracts the archive on the blocking pool, then checks the program file and installs the folder
 * from the coroutine. The staging guard stays in this frame until the install takes it, so an
 * earlier return drops it.
 */
#include "unpack_and_install.h"

#include <ward/rt/blocking.h>
#include <ward/steam/download/extract.h>
#include <ward/steam/platform.h>

namespace ward::steam {

namespace asio = boost::asio;

asio::awaitable<SteamOr<void>> unpack_and_install(std::vector<std::byte> archive, StagingDir staging,
    std::filesystem::path steamcmd_dir, std::uint64_t max_extract_bytes, std::shared_ptr<std::atomic<bool>> cancel)
{
    auto bytes = std::make_shared<std::vector<std::byte>>(std::move(archive));
    auto root = staging.path();
    auto extract = [bytes, root, max_extract_bytes, cancel]() mutable {
        auto result = extract_archive(*bytes, root, max_extract_bytes, *cancel);
        bytes.reset(); // The archive is freed when the extraction ends.
        return result;
    };
    // Gives up this frame's reference; while it lasted, the reset inside the lambda could not free
    // the bytes.
    bytes.reset();
    auto extracted = co_await rt::on_blocking_pool(std::move(extract));
    SteamError const cancelled = SteamError::download("the SteamCMD extraction was cancelled");
    // Tested before the result, so an extraction that failed because of the flag is reported as
    // cancelled.
    if (cancel->load())
        co_return steam_fail(cancelled);
    if (!extracted)
        co_return std::unexpected(std::move(extracted).error());
    auto program = staging.path() / platform::program_file;
    if (auto verified = verify_program_file(program, steamcmd_dir); !verified)
        co_return std::unexpected(std::move(verified).error());
    if (cancel->load())
        co_return steam_fail(cancelled);
    co_return install_into_folder(std::move(staging), steamcmd_dir);
}

} // namespace ward::steam

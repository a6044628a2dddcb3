// Making sure SteamCMD is in its folder: repair an interrupted swap, sweep stale folders, reuse a usable program
// file, or download the archive, unpack it into a staging folder and move that into place.

#include "coro_cancelled.h"
#include "download/unpack_and_install.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/steam/download/fetch.h>
#include <ward/steam/download/folders.h>
#include <ward/steam/steamcmd_ops.h>

namespace ward::steam {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SteamOr<void>)>;

SteamError cancelled_bootstrap() { return SteamError::steam("the SteamCMD bootstrap was cancelled"); }

// A cancellation that arrived during a blocking step reaches no later wait; each wait checks for it first.
// Removes an unusable item at the program file's path, but only inside Hostwarden's own (marked) plain folder:
// nothing is ever deleted through a link or out of an operator's folder.
SteamOr<void> remove_unusable_program(fs::path const& program, fs::path const& steamcmd_dir)
{
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0)
        return {};
    if (!is_marked_folder(steamcmd_dir))
        return {};
    rt::log::warn("ward_steam::steamcmd", "the SteamCMD program file is there but unusable (empty, or not a file); removing it and downloading SteamCMD again",
        { { "binary", program.string() } });
    std::error_code ec;
    if (fs::remove(program, ec) && !ec)
        return {};
    ec.clear();
    fs::remove_all(program, ec);
    if (!ec)
        return {};
    return steam_fail(SteamError::download(fmt::format(
        "Something is in the way of SteamCMD's program file and Hostwarden could not remove it. Delete it by hand, then "
        "start the install again. Delete: {}. ({})",
        program.string(), ec.message())));
}

// Sets the shared cancel flag when the bootstrap is left before its supervisor reported back.
struct ArmedFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    bool armed { true };
    ~ArmedFlag()
    {
        if (armed)
            flag->store(true);
    }
};

// The supervisor owns both locks until the swap has really ended, so a caller that gives up early cannot let a
// second SteamCMD run start beside the unfinished swap.
asio::awaitable<SteamOr<void>> supervise(std::vector<std::byte> archive, StagingDir staging, fs::path steamcmd_dir,
    std::uint64_t max_extract_bytes, std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<SteamCmdOps> ops)
{
    // The caller dismissed its guards; they are taken over here.
    auto run_lock = ops->run_lock().adopt();
    auto bootstrap_lock = ops->bootstrap_lock().adopt();
    auto result = co_await unpack_and_install(std::move(archive), std::move(staging), steamcmd_dir, max_extract_bytes, cancel);
    if (result)
        result = verify_program_file(steamcmd_dir / platform::program_file, steamcmd_dir);
    run_lock.release();
    bootstrap_lock.release();
    co_return result;
}

std::string bootstrap_fault_text(std::exception_ptr failure) { return rt::exception_text(failure, "an unexpected fault"); }

// The supervisor as a task of the operations object: runs it to its end and hands the result to the bootstrap,
// which may have left already. A cancellation of the task (the operations object stopping) sets the cancel flag,
// as a bootstrap that leaves does, and the unpacking stops at its next check.
asio::awaitable<void> supervise_and_report(std::vector<std::byte> archive, StagingDir staging, fs::path steamcmd_dir,
    std::uint64_t max_extract_bytes, std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<SteamCmdOps> ops,
    std::shared_ptr<ResultChannel> done)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // NB: the unpacking waits on the blocking pool, which installs no cancellation handler of its own, so this one
    // stays in the slot for the whole wait. NB: the handler and the supervisor's arguments are named outside any
    // co_await expression: g++ 12 destroys temporaries made inside one twice.
    auto state = co_await asio::this_coro::cancellation_state;
    auto on_cancel = [cancel](asio::cancellation_type) { cancel->store(true); };
    state.slot().assign(std::move(on_cancel));
    auto flag = cancel;
    auto work = supervise(std::move(archive), std::move(staging), std::move(steamcmd_dir), max_extract_bytes, std::move(flag), std::move(ops));
    SteamOr<void> result;
    std::exception_ptr failure;
    try {
        result = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        cancel->store(true);
        result = steam_fail(SteamError::download(fmt::format("the steamcmd extraction supervisor failed: {}", bootstrap_fault_text(failure))));
    }
    // NB: async_send, not try_send: in Boost 1.81 a cancelled receive makes try_send fail on an empty buffer. The
    // send is not awaited: after such a receive it waits for a receiver that never comes.
    done->async_send(boost::system::error_code {}, std::move(result), asio::detached);
    if (failure)
        std::rethrow_exception(failure); // The scope logs it; the bootstrap has its failure text.
}

} // namespace

asio::awaitable<SteamOr<void>> SteamCmdOps::bootstrap()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    auto const dir = m_options.steamcmd_dir;
    auto const program = program_file();

    if (!co_await m_bootstrap_lock.lock())
        co_return steam_fail(cancelled_bootstrap());
    auto bootstrap_lock = m_bootstrap_lock.adopt();

    auto inspect = [dir, program]() -> SteamOr<bool> {
        recover_interrupted_swap(dir);
        sweep_stale_folders(dir);
        if (is_usable_program_file(program, dir.parent_path()))
            return true;
        TRY_VOID(remove_unusable_program(program, dir));
        return false;
    };
    auto usable = co_await rt::on_blocking_pool(std::move(inspect));
    if (!usable)
        co_return std::unexpected(std::move(usable).error());
    if (*usable)
        co_return SteamOr<void> {};

    if (co_await cancelled() || !co_await m_run_lock.lock())
        co_return steam_fail(cancelled_bootstrap());
    auto run_lock = m_run_lock.adopt();

    SteamCmdDownloadSpec spec;
    spec.url = m_options.download_origin + std::string { platform::archive_path };
    spec.dest = dir;
    auto download_cancel = std::make_shared<std::atomic<bool>>(false);
    auto fetch = [spec](std::atomic<bool>& cancel) { return fetch_steamcmd_archive(spec, cancel); };
    auto archive = co_await rt::on_blocking_pool_cancellable<SteamOr<std::vector<std::byte>>>(download_cancel, std::move(fetch));
    if (download_cancel->load())
        co_return steam_fail(cancelled_bootstrap());
    if (!archive)
        co_return std::unexpected(std::move(archive).error());

    auto const max_extract = spec.max_extract_bytes;
    auto stage = [dir, max_extract]() -> SteamOr<StagingDir> {
        auto staging = create_staging_dir(dir);
        if (!staging)
            return staging;
        // A failed check releases the staging guard, which deletes the folder.
        TRY_VOID(ensure_free_space(staging->path(), max_extract, "extracting the SteamCMD archive", system_free_space));
        return staging;
    };
    auto staging = co_await rt::on_blocking_pool(std::move(stage));
    if (!staging)
        co_return std::unexpected(std::move(staging).error());
    if (co_await cancelled())
        co_return steam_fail(cancelled_bootstrap()); // The staging guard deletes the empty folder.

    auto executor = co_await asio::this_coro::executor;
    run_lock.dismiss();
    bootstrap_lock.dismiss();
    ArmedFlag cancel { std::make_shared<std::atomic<bool>>(false) };
    auto done = std::make_shared<ResultChannel>(executor, 1);
    auto flag = cancel.flag;
    auto supervisor = supervise_and_report(std::move(*archive), std::move(*staging), dir, max_extract, std::move(flag), shared_from_this(), done);
    m_tasks.spawn_on(executor, std::move(supervisor), "bootstrap supervisor");

    auto [ec, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return steam_fail(cancelled_bootstrap()); // Left early: the armed flag stops the supervisor at its next check.
    cancel.armed = false;
    co_return std::move(result);
}

} // namespace ward::steam

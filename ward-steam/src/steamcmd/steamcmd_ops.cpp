#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/rt/log.h>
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
    // NB: the scope has no executor of its own: its one kind of task, the bootstrap's supervisor, runs on the
    // executor of the bootstrap that started it (spawn_on).
    , m_tasks(boost::asio::any_io_executor {}, "steamcmd")
{
}

asio::awaitable<void> SteamCmdOps::stop()
{
    m_tasks.cancel(asio::cancellation_type::terminal);
    co_await m_tasks.join();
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

asio::awaitable<SteamOr<RunOutput>> run_owned(std::shared_ptr<SteamCmdOps> ops, std::vector<std::string> args)
{
    co_return co_await ops->run_steamcmd(std::move(args), std::nullopt);
}

// Reports the console log's progress lines once a tick until it is cancelled: the run ended, or the caller left.
asio::awaitable<void> follow_progress(ConsoleLogFollower follower, std::chrono::milliseconds every, ProgressCallback progress)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer tick { co_await asio::this_coro::executor };
    auto next = std::chrono::steady_clock::now();
    // NB: checked on every turn: a cancellation that lands while the tick's completion is already queued cancels
    // no wait, and the next wait would not see it.
    while ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        tick.expires_at(next);
        auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        for (auto const& line : follower.poll())
            if (progress)
                progress(line);
        // Missed ticks are skipped, not caught up.
        next += every;
        auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now + every;
    }
}

std::string text_of(std::exception_ptr failure) { return rt::exception_text(failure, "unknown exception"); }

} // namespace

asio::awaitable<SteamOr<RunOutput>> SteamCmdOps::run_with_progress(std::vector<std::string> args, ProgressCallback progress)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    // Made before the run starts, so the follower's starting point is the log as it was before this run.
    ConsoleLogFollower follower { m_options.steamcmd_dir / "logs" / "console_log.txt" };

    // The run and the log follower are children of this operation: the first to end cancels the other, and the
    // group completes only when both have ended. A cancellation of this operation reaches the run through the
    // group, so the run (and its process) has ended before this returns. NB: the group hands back every child's
    // outcome, so the run's result is kept even when the follower happened to end first.
    // NB: the children are made outside the co_await expression: g++ 12 destroys temporaries made inside one twice.
    auto run = run_owned(shared_from_this(), std::move(args));
    auto follow = follow_progress(std::move(follower), m_options.progress_tick, std::move(progress));
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(run), asio::deferred),
        asio::co_spawn(executor, std::move(follow), asio::deferred));
    auto [order, run_failure, result, follow_failure] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (follow_failure)
        std::rethrow_exception(follow_failure); // The caller's progress callback threw: it is the caller's.
    if (run_failure) {
        rt::log::error("ward_steam::steamcmd", "the steamcmd run ended with an exception", { { "error", text_of(run_failure) } });
        co_return steam_fail(SteamError::process("the steamcmd run ended with an unexpected fault"));
    }
    co_return std::move(result);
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

/*
 * Takes a server that outlived a restart back under supervision and answers later questions about
 * its tree and its exit. adopt_process pins the recorded pid with a pidfd, proves its identity,
 * attaches a job and finally spawns a watcher on a duplicate of that pidfd. The watcher and the
 * handle's own polls write to one shared exit state, so an exit is recorded by whichever sees it
 * first. With a keeper, the exit code is read from the file it wrote; without one, the exit is
 * recorded as proven but codeless.
 */
#include "backend/adopted/adopted_process.h"
#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"
#include "backend/process_common.h"
#include "log_targets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <poll.h>
#include <unistd.h>
#include <ward/proc/keeper.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/blocking.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {


/// Records an exit the server's pidfd showed: with the code its keeper kept, or without one.
void record_adopted_exit(ExitStateCell& exit_state, std::atomic<bool> const& kill_requested, std::optional<ExitStatus> kept)
{
    // The kill flag is read at the moment of recording, because record_exit_code hides the code of
    // a requested kill from the reported result. Without a kept status, mark_exited_without_code
    // leaves an already recorded code alone, so a slower second observer cannot erase it.
    if (kept)
        exit_state.record_exit_code(kept->as_code(), kill_requested.load());
    else
        exit_state.mark_exited_without_code();
}

/// The keeper of a proven server: its parent, when that runs our keeper program. A server of an older build, or
/// one whose keeper was killed (it then belongs to init or a subreaper), has none.
std::shared_ptr<AdoptedKeeper const> find_keeper(core::RuntimeRecord const& record, std::chrono::milliseconds wait)
{
    // A record that names no status file leaves nothing to read later, so the parent is not looked
    // up at all.
    if (!record.exit_status_file)
        return nullptr;
    auto const pid = static_cast<pid_t>(record.pid);
    auto stat = os::read_proc_stat(pid);
    // Parent 0 means no parent visible from here and 1 is init; both are ruled out before the
    // parent's program is examined.
    if (!stat || stat->ppid <= 1 || !runs_keeper(stat->ppid))
        return nullptr;
    auto pidfd = os::open_pidfd(stat->ppid);
    // The pidfd pins the keeper; it is the one only while it is still the server's parent.
    auto again = os::read_proc_stat(pid);
    // Example: the first read gives parent 400, which then dies and has its id reused before the
    // pidfd is opened. The orphaned server now shows another parent, the second read differs from
    // 400, and the pidfd of the stranger is dropped.
    if (!pidfd || !again || again->ppid != stat->ppid)
        return nullptr;
    return std::make_shared<AdoptedKeeper const>(AdoptedKeeper {
        .pidfd = std::move(pidfd), .status_file = *record.exit_status_file, .pid = static_cast<std::uint32_t>(stat->ppid),
        .server_start = record.process_start_time, .wait = wait });
}

} // namespace

// Tries the file first and waits for the keeper only when that yields nothing, then reads once
// more. The call can block for the keeper's whole wait, so it belongs on the blocking pool.
std::optional<ExitStatus> settle_kept_exit(AdoptedKeeper const& keeper, std::uint32_t server_pid)
{
    // The file stays: the exit watcher and a poll may both read it, and the actor removes it with the record.
    auto read = [&] { return read_kept_exit(keeper.status_file, static_cast<pid_t>(server_pid), keeper.server_start); };
    if (auto kept = read())
        return kept;
    // A pidfd turns readable when its process exits, so POLLIN here means that the keeper is gone
    // and will write nothing more.
    pollfd watch { .fd = keeper.pidfd.get(), .events = POLLIN, .revents = 0 };
    int const wait_ms = static_cast<int>(keeper.wait.count());
    int polled;
    do
        polled = ::poll(&watch, 1, wait_ms);
    while (polled < 0 && errno == EINTR);
    // This read follows a timeout or a failed poll as well as an exit: only the file decides the
    // result, not how the wait ended.
    auto kept = read();
    // In the log, keeper_exited tells a keeper that ended without a usable status from one still
    // running when the wait ran out.
    if (!kept)
        rt::log::warn(adopted_target, "the adopted server's keeper kept no exit status; its exit is known without a code",
            { { "pid", server_pid }, { "keeper", keeper.pid }, { "keeper_exited", polled > 0 } });
    return kept;
}

// Ends in one of three ways: supervision stops and nothing is recorded, the wait fails and the
// exit is marked unobserved, or the pidfd fires and the exit is recorded. The shared pointers are
// held by value because the AdoptedProcess may be destroyed first.
asio::awaitable<void> watch_adopted_exit(std::uint32_t pid, rt::UniqueFd pidfd, rt::LatestReceiver<bool> supervising, SharedExitState exit_state,
    KillRequested kill_requested, std::shared_ptr<AdoptedKeeper const> keeper)
{
    using namespace asio::experimental::awaitable_operators;
    // release() gives the descriptor sole ownership of the fd, which it closes when this coroutine
    // ends.
    asio::posix::stream_descriptor descriptor { co_await asio::this_coro::executor, pidfd.release() };
    // The two waits race and the loser is cancelled; index 0 is the pidfd, index 1 the supervising
    // channel. as_tuple returns a wait error as a value: thrown, it would count as a failed
    // branch, and the race would go on waiting for the other one.
    auto first = co_await (descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) || supervising.changed());
    if (first.index() == 1) {
        rt::log::debug(adopted_target, "no longer supervising this adopted process; stopping the wait", { { "pid", pid } });
        co_return;
    }
    auto [ec] = std::get<0>(first);
    if (ec == asio::error::operation_aborted) {
        // The service that owns the watcher is going away; the exit stays unknown to anyone still asking.
        rt::log::debug(adopted_target, "stopped waiting for an adopted process: the process service is shutting down", { { "pid", pid } });
        // A cancelled wait is no evidence of an exit, so proven stays false and exit_result
        // answers that the process may still be running. A later note_exit_blocking can still add
        // the proof.
        exit_state->mark_unobserved();
        co_return;
    }
    if (ec) {
        rt::log::warn(adopted_target, "failed to wait on an adopted process", { { "pid", pid }, { "error", ec.message() } });
        exit_state->mark_unobserved();
        co_return;
    }
    if (keeper) {
        // The lambda takes its own reference, so the keeper's pidfd stays open for as long as a
        // pool thread polls it.
        auto settle = [keeper, pid] { return settle_kept_exit(*keeper, pid); };
        auto kept = co_await rt::on_blocking_pool(std::move(settle));
        record_adopted_exit(*exit_state, *kill_requested, kept);
        co_return;
    }
    // NB: the process is not our child and has no keeper, so Linux gives us no exit code: the exit is proven, the
    // code unavailable.
    exit_state->mark_exited_without_code();
}

// The order of the steps matters: nothing is attached before the identity is proven, and no
// watcher is spawned before the job is attached. Gone is answered when the recorded server is
// known to have ended; Refused when something may still run under the pid but cannot be proven or
// controlled.
AdoptOutcome adopt_process(core::RuntimeRecord const& recorded, std::filesystem::path const& install_dir, std::chrono::nanoseconds sample_interval,
    rt::TaskScope& tasks, ProcessBackendSettings const& settings)
{
    auto record = recorded;
    // The identity probe and the later stray sweep both need a folder, so a record without one
    // takes the caller's.
    if (record.install_dir.empty())
        record.install_dir = install_dir;
    auto const pid = record.pid;
    auto gone = [&] {
        rt::log::info(adopted_target, "no process holds the recorded id any more", { { "pid", pid } });
        return AdoptOutcome { AdoptOutcome::Gone {} };
    };
    if (pid == 0)
        return gone();
    // Pids are handed out afresh after each boot, so a match across boots proves nothing. When
    // either boot id is unknown this shortcut is skipped, and the decision falls to the checks
    // below.
    if (record.boot_id) {
        if (auto now = current_boot_id(); now && *now != *record.boot_id) {
            rt::log::info(adopted_target, "the record was written during another boot, so the process it names is gone", { { "pid", pid } });
            return AdoptOutcome { AdoptOutcome::Gone {} };
        }
    }
    // The pidfd pins the process, so everything proved below is about the process it refers to.
    auto handle = os::open_pidfd(static_cast<pid_t>(pid));
    if (!handle) {
        // ESRCH is the kernel's statement that no such process exists. Failures such as missing
        // permission or exhausted descriptors say nothing about the server, so they must not end
        // in Gone.
        if (errno == ESRCH)
            return gone();
        if (os::names_a_thread(errno)) {
            rt::log::info(adopted_target, "the recorded id now names a thread, not a process, so the server that held it is gone", { { "pid", pid } });
            return AdoptOutcome { AdoptOutcome::Gone {} };
        }
        auto error = rt::errno_text(errno);
        rt::log::warn(adopted_target, "the recorded server process could not be opened for adoption", { { "pid", pid }, { "error", error } });
        return AdoptOutcome { AdoptOutcome::Refused {
            fmt::format("the running server process (pid {}) could not be opened ({}), so Hostwarden cannot take it back over", pid, error) } };
    }
    // An open pidfd does not mean a running process, as the exit may already have happened. The
    // answer has three values: an empty one means that the state could not be read, which is
    // neither running nor exited.
    auto exited = pidfd_exited(handle);
    if (!exited)
        return AdoptOutcome { AdoptOutcome::Refused { fmt::format(
            "Hostwarden could not read whether the recorded server process (pid {}) is still running, and it will not report a server stopped that it cannot rule out",
            pid) } };
    auto stat = os::read_proc_stat(static_cast<pid_t>(pid));
    // An unreadable stat on its own is not taken as an exit; such a process goes on to the
    // identity probe.
    if (*exited || (stat && stat->is_dead())) {
        rt::log::info(adopted_target, "the recorded server process has exited", { { "pid", pid }, { "code", "unavailable" } });
        return AdoptOutcome { AdoptOutcome::Gone {} };
    }
    // The recorded start time goes in with the pid because a reused pid belongs to a process with
    // a different start. The resolved root that comes back is what sweep_pass later compares
    // server images with.
    auto root = probe_pid_identity(pid, record.process_start_time, record.exe, record.install_dir, record.boot_id);
    if (!root) {
        rt::log::warn(adopted_target, "the running process is not the server this record describes", { { "pid", pid } });
        return AdoptOutcome { AdoptOutcome::Refused { fmt::format(
            "a process is running under pid {}, but Hostwarden could not confirm it is the server it launched from {} (its image path could not be read, or it does not resolve to a server binary inside that folder)",
            pid, record.install_dir.string()) } };
    }
    // Attaching comes after the proof because a job is ended as a whole: attached to the wrong
    // process, a later kill would hit a stranger's tree.
    auto job = Job::attach(static_cast<pid_t>(pid), record.process_start_time);
    if (!job) {
        auto error = proc_error_text(job.error());
        rt::log::error(adopted_target, "a surviving server could not be put back in a job object, so it will not be adopted; Hostwarden does not supervise a process it cannot end as a tree",
            { { "pid", pid }, { "error", error } });
        return AdoptOutcome { AdoptOutcome::Refused { fmt::format(
            "the surviving server process (pid {}) could not be put back under Hostwarden's control ({}), and Hostwarden does not supervise a process it cannot end as a tree",
            pid, error) } };
    }
    // The watcher and the AdoptedProcess each close their own descriptor, in either order, so they
    // cannot share one. Both refer to the same process, and the close-on-exec flag keeps the copy
    // out of programs started later.
    rt::UniqueFd watcher_handle { ::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0) };
    if (!watcher_handle)
        return AdoptOutcome { AdoptOutcome::Refused { fmt::format(
            "the surviving server process (pid {}) could not be put back under Hostwarden's control ({}), and Hostwarden does not supervise a process it cannot end as a tree",
            pid, rt::errno_text(errno)) } };

    // Shared by the watcher and the handle: both record into exit_state, and both read
    // kill_requested when they do.
    auto exit_state = std::make_shared<ExitStateCell>();
    auto kill_requested = std::make_shared<std::atomic<bool>>(false);
    auto supervising = std::make_shared<rt::LatestSender<bool>>(true);
    // Looked up before the watcher starts, while the server is still running: the link to the
    // keeper is its parent id, which is lost once either of them is gone.
    auto keeper = find_keeper(record, settings.keeper_wait);
    // The watcher gets only a receiver of supervising. If it held the sender too, releasing the
    // handle would not drop the last one and the wait would not end.
    tasks.spawn(watch_adopted_exit(pid, std::move(watcher_handle), supervising->subscribe(), exit_state, kill_requested, keeper), "adopted exit watcher");
    rt::log::info(adopted_target, "reattached to a surviving server process",
        { { "pid", pid }, { "install_dir", record.install_dir.string() }, { "sample_interval", fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(sample_interval)) },
            { "keeper", keeper ? keeper->pid : 0 } });
    TreeSampler sampler { .pid = pid, .expected_start = record.process_start_time, .max_age = clamp_sample_interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(sample_interval)) };
    // Uses the sampler's clamped age rather than the raw interval, so the refresh request and the
    // samples agree.
    request_snapshot_refresh(sampler.max_age);
    auto output = std::make_shared<rt::BroadcastSender<LogLine>>(output_broadcast_capacity);
    return AdoptOutcome { AdoptOutcome::Adopted { std::make_unique<AdoptedProcess>(AdoptedProcess::Parts {
        .pid = pid,
        .start_time = record.process_start_time,
        .install_dir = record.install_dir,
        .canonical_root = *root,
        .handle = std::move(handle),
        .sampler = sampler,
        .job = std::move(*job),
        .output = std::move(output),
        .exit_state = std::move(exit_state),
        .kill_requested = std::move(kill_requested),
        .supervising = std::move(supervising),
        .keeper = std::move(keeper),
        .settings = settings,
    }) } };
}

// The pool thread works through this, so the handle must stay alive until the awaited call
// completes. The same holds for active_count and tree_pids.
asio::awaitable<bool> AdoptedProcess::is_running()
{
    // The pidfd poll is cheap, but the job count is a scan of /proc.
    auto check = [this] { return is_running_blocking(); };
    co_return co_await rt::on_blocking_pool(std::move(check));
}

asio::awaitable<core::CoreErrorOr<std::size_t>> AdoptedProcess::active_count()
{
    // The exit is noted first, so the count is judged by the pidfd's present state even if the
    // watcher has not run yet.
    auto count = [this] {
        note_exit_blocking();
        return tree_active_count(m.exit_state->current(), *m_job, m.pid);
    };
    co_return co_await rt::on_blocking_pool(std::move(count));
}

asio::awaitable<core::CoreErrorOr<std::vector<std::uint32_t>>> AdoptedProcess::tree_pids()
{
    auto list = [this] { return tree_member_pids(*m_job, m.pid); };
    co_return co_await rt::on_blocking_pool(std::move(list));
}

TreeLister AdoptedProcess::tree_lister()
{
    // Weak: a proof that keeps the lister must not keep the job (and its cgroup) once the handle is gone; the
    // tree then has no members, so no listener is proven.
    return [job = std::weak_ptr(m_job), pid = m.pid]() -> core::CoreErrorOr<std::vector<std::uint32_t>> {
        // The lock keeps the job alive for this one listing and lets go of it on return.
        auto held = job.lock();
        if (!held)
            return std::vector<std::uint32_t> {};
        return tree_member_pids(*held, pid);
    };
}

TreeLister AdoptedProcess::likely_members_lister() { return proc::likely_members_lister(m_job); }

bool AdoptedProcess::is_running_blocking()
{
    // The root's exit alone does not settle the answer, since descendants may live on in the job;
    // both are passed on.
    note_exit_blocking();
    return tree_still_running(m.exit_state->current(), *m_job, m.pid, adopted_target);
}

// Does the watcher's work on demand. When an exit is first seen here and there is a keeper,
// settle_kept_exit may also wait for that keeper, so the call can last much longer than a poll.
void AdoptedProcess::note_exit_blocking()
{
    if (!m.exit_state->current().exited) {
        auto exited = pidfd_exited(m.handle);
        // A failed poll changes nothing in the exit state, so the next call simply tries again.
        if (!exited)
            rt::log::warn(adopted_target, "could not poll the adopted process handle", { { "result", "poll failed" } });
        else if (*exited) {
            record_adopted_exit(*m.exit_state, *m.kill_requested, m.keeper ? settle_kept_exit(*m.keeper, m.pid) : std::nullopt);
        }
    } else if (m.exit_state->current().unproven_exit()) {
        // Reached when the watcher gave up without seeing an exit. Only the proof is added:
        // wait_exit's error changes from "may still be running" to an exit whose code is
        // unavailable.
        if (auto exited = pidfd_exited(m.handle); exited && *exited)
            m.exit_state->mark_proven();
    }
}

asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> AdoptedProcess::wait_exit()
{
    co_return co_await wait_exit_of(m.exit_state, m.pid);
}

core::CoreErrorOr<TreeUsage> AdoptedProcess::sample()
{
    return TRY(sample_tree(m.sampler));
}

} // namespace ward::proc

#include "backend/process_common.h"
#include "backend/supervised_child.h"
#include "log_targets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/wait.h>
#include <ward/proc/keeper.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {


} // namespace

asio::awaitable<void> reap_supervised_child(std::uint32_t pid, rt::UniqueFd pidfd, SharedExitState exit_state, KillRequested kill_requested)
{
    auto status = co_await wait_child_exit(static_cast<pid_t>(pid), std::move(pidfd));
    if (status) {
        exit_state->record_exit_code(status->as_code(), kill_requested->load());
        co_return;
    }
    if (status.error().os_code == ECANCELED) {
        // The service that owns the reaper is going away; the exit stays unknown to anyone still asking.
        rt::log::debug(backend_target, "stopped waiting for a supervised child: the process service is shutting down", { { "pid", pid } });
        exit_state->mark_unobserved();
        co_return;
    }
    rt::log::warn(backend_target, "failed to reap supervised child", { { "pid", pid }, { "error", proc_error_text(status.error()) } });
    exit_state->mark_unobserved();
}

namespace {

/// Reads the status the keeper kept; the file goes with the reattach record (the actor removes both). Blocking.
std::optional<ExitStatus> take_kept_exit(KeptChild const& child)
{
    return read_kept_exit(child.status_file, static_cast<pid_t>(child.pid), child.start_tick);
}

} // namespace

asio::awaitable<void> reap_kept_child(KeptChild child, rt::UniqueFd keeper_pidfd, rt::UniqueFd server_pidfd, SharedExitState exit_state, KillRequested kill_requested)
{
    auto const pid = child.pid;
    // The keeper exits only after it reaped the server and wrote its status.
    auto keeper = co_await wait_child_exit(static_cast<pid_t>(child.keeper_pid), std::move(keeper_pidfd));
    if (!keeper) {
        if (keeper.error().os_code == ECANCELED) {
            rt::log::debug(backend_target, "stopped waiting for a supervised child: the process service is shutting down", { { "pid", pid } });
        } else {
            rt::log::warn(backend_target, "failed to reap supervised child", { { "pid", pid }, { "error", proc_error_text(keeper.error()) } });
        }
        exit_state->mark_unobserved();
        co_return;
    }
    auto take = [child] { return take_kept_exit(child); };
    auto kept = co_await rt::on_blocking_pool(std::move(take));
    // Without its file (it could not be written), the keeper's own code mirrors the server's; 125 is its failure.
    if (!kept && keeper->code && *keeper->code != keeper_failure_code)
        kept = *keeper;
    if (kept) {
        exit_state->record_exit_code(kept->as_code(), kill_requested->load());
        co_return;
    }
    rt::log::warn(backend_target, "the server's keeper ended without keeping its exit status; its exit will be known without a code",
        { { "pid", pid }, { "keeper", child.keeper_pid }, { "keeper_status", keeper->as_code() } });
    asio::posix::stream_descriptor descriptor { co_await asio::this_coro::executor, server_pidfd.release() };
    auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        exit_state->mark_unobserved();
        co_return;
    }
    exit_state->mark_exited_without_code();
}

void SupervisedChild::try_to_prove_exit()
{
    if (m.root_handle) {
        auto exited = pidfd_exited(m.root_handle);
        if (exited && !*exited)
            return;
        if (exited) {
            siginfo_t info {};
            // The reaper failed, so the zombie may still be ours to reap and read.
            if (::waitid(P_PID, static_cast<id_t>(m.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
                m.exit_state->record_exit_code(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status, m.kill_requested->load());
            } else {
                rt::log::warn(imp_target, "root exited but its exit code could not be read", { { "error", "the exit status was already collected" } });
                m.exit_state->mark_proven();
            }
            return;
        }
        rt::log::warn(imp_target, "could not poll the root process handle", { { "result", "poll failed" } });
    }
    auto created = process_creation_time(m.pid);
    if (created.kind == CreationTime::Kind::Gone || (created.kind == CreationTime::Kind::Created && m.start_time && created.value != *m.start_time))
        m.exit_state->mark_proven();
}

bool SupervisedChild::is_running_blocking()
{
    if (m.exit_state->current().unproven_exit())
        try_to_prove_exit();
    return tree_still_running(m.exit_state->current(), *m_job, m.pid, backend_target);
}

asio::awaitable<bool> SupervisedChild::is_running()
{
    // A root whose exit is not recorded is running: no scan is needed to say so.
    if (!m.exit_state->current().exited)
        co_return true;
    auto check = [this] { return is_running_blocking(); };
    co_return co_await rt::on_blocking_pool(std::move(check));
}

asio::awaitable<core::CoreErrorOr<std::size_t>> SupervisedChild::active_count()
{
    auto count = [this] {
        if (m.exit_state->current().unproven_exit())
            try_to_prove_exit();
        return tree_active_count(m.exit_state->current(), *m_job, m.pid);
    };
    co_return co_await rt::on_blocking_pool(std::move(count));
}

asio::awaitable<core::CoreErrorOr<std::vector<std::uint32_t>>> SupervisedChild::tree_pids()
{
    auto list = [this] { return tree_member_pids(*m_job, m.pid); };
    co_return co_await rt::on_blocking_pool(std::move(list));
}

TreeLister SupervisedChild::tree_lister()
{
    // Weak: a proof that keeps the lister must not keep the job (and its cgroup) once the handle is gone; the
    // tree then has no members, so no listener is proven.
    return [job = std::weak_ptr(m_job), pid = m.pid]() -> core::CoreErrorOr<std::vector<std::uint32_t>> {
        auto held = job.lock();
        if (!held)
            return std::vector<std::uint32_t> {};
        return tree_member_pids(*held, pid);
    };
}

TreeLister SupervisedChild::likely_members_lister() { return proc::likely_members_lister(m_job); }

asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> SupervisedChild::wait_exit()
{
    co_return co_await wait_exit_of(m.exit_state, m.pid);
}

asio::awaitable<core::CoreErrorOr<void>> SupervisedChild::kill_tree()
{
    auto killed = co_await kill_job_tree(*m_job, m.exit_state, m.kill_requested, m.settings.kill, m.settings.clock, m.pid, backend_target, "killing supervised process tree");
    if (!killed)
        co_return killed;
    if (!co_await wait_proven_exit(m.exit_state, m.settings.root_reap_wait, m.settings.clock))
        rt::log::warn(imp_target, fmt::format("the job object is empty but the root process was not reaped within {}", budget_text(m.settings.root_reap_wait)),
            { { "pid", m.pid } });
    co_return core::CoreErrorOr<void> {};
}

core::CoreErrorOr<TreeUsage> SupervisedChild::sample()
{
    return TRY(sample_tree(m.sampler));
}

} // namespace ward::proc

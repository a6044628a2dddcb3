/*
 * Finds, adopts and spawns servers, with blocking work sent to the blocking pool and the reapers
 * kept in a task group that stop cancels and joins. A spawn forks the child behind a gate, sets up
 * its handles, log sink and output pump, and only then lets it run. A reaper then waits for the
 * exit, and the returned SupervisedChild shares the exit state and the kill flag with it. Until
 * the resume has succeeded an early return takes the child down; afterwards the job is released
 * without killing.
 */
#include "backend/supervised_child.h"
#include "log_targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <ward/proc/adopt.h>
#include <ward/proc/gated_spawn.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/blocking.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {


std::string_view mode_name(ConsoleWindowMode mode)
{
    switch (mode) {
    case ConsoleWindowMode::Hidden: return "Hidden";
    case ConsoleWindowMode::Minimised: return "Minimised";
    case ConsoleWindowMode::Normal: return "Normal";
    }
    // Reached only by a value outside the enumerators, which is then named like Hidden.
    return "Hidden";
}

} // namespace

// The executor is copied into m_executor and moved into m_tasks. Members are initialised in the
// order the class declares them, so m_tasks has to be declared after m_executor.
ProcessBackend::ProcessBackend(asio::any_io_executor executor, ProcessBackendSettings settings)
    : m_executor(executor)
    , m_settings(settings)
    , m_pumps(std::make_shared<LogPumps>(std::make_shared<PumpBudget>(settings.pump_budget)))
    , m_tasks(std::move(executor), "ward_proc::backend")
{
}

asio::awaitable<void> ProcessBackend::stop()
{
    // The cancel has to come first: the reapers in this group wait for servers to exit, and a join
    // alone could wait as long as a server runs.
    m_tasks.cancel(asio::cancellation_type::terminal);
    co_await m_tasks.join();
}

asio::awaitable<core::CoreErrorOr<std::optional<std::uint32_t>>> ProcessBackend::find_running_server(std::filesystem::path install_dir)
{
    auto scan = [install_dir = std::move(install_dir)]() -> core::CoreErrorOr<std::optional<std::uint32_t>> {
        // The qualified name reaches the free function; unqualified, it would find this member
        // function, which hides it.
        auto found = proc::find_running_server(install_dir);
        if (!found)
            return core::fail(core::CoreError::proc(std::move(found).error()));
        return *found;
    };
    co_return co_await rt::on_blocking_pool(std::move(scan));
}

asio::awaitable<AdoptOutcome> ProcessBackend::adopt(core::RuntimeRecord record, std::filesystem::path install_dir, std::chrono::nanoseconds sample_interval)
{
    // The lambda owns the record and the directory but reaches the task group and the settings
    // through this, so the backend must stay alive until the pool has run it.
    auto prove = [this, record = std::move(record), install_dir = std::move(install_dir), sample_interval] {
        return adopt_process(record, install_dir, sample_interval, m_tasks, m_settings);
    };
    co_return co_await rt::on_blocking_pool(std::move(prove));
}

asio::awaitable<ListenerVerdict> ProcessBackend::tcp_listener_owner(std::uint16_t port, std::vector<std::uint32_t> pids)
{
    co_return co_await tcp_listener_owner_async(port, std::move(pids));
}

asio::awaitable<core::CoreErrorOr<std::unique_ptr<ServerProcess>>> ProcessBackend::spawn(LaunchSpec spec)
{
    SpawnRequest request {
        .program = spec.program,
        .args = spec.args,
        .working_dir = spec.working_dir,
        .environment = {},
        .lifetime = JobLifetime::OutlivesOwner,
        .cgroup = m_settings.cgroup,
        .cgroup_scope = m_settings.cgroup_scope,
        .keeper = {},
    };
    // A keeper needs both its program and a file to leave the status in; with either one absent
    // the request goes out without a keeper.
    if (m_settings.keeper && spec.exit_status_file)
        request.keeper = KeeperUse { .program = *m_settings.keeper, .status_file = *spec.exit_status_file };
    // Copied out now, because the request is moved away in the next step and the reaper needs the
    // path after the resume.
    auto const status_file = request.keeper ? std::optional(request.keeper->status_file) : std::nullopt;
    // NB: every lambda handed to a coroutine is named first: g++ 12 destroys a lambda prvalue argument twice.
    auto fork_gated = [request = std::move(request)]() mutable { return spawn_gated(std::move(request)); };
    auto gated = co_await rt::on_blocking_pool(std::move(fork_gated));
    if (!gated)
        co_return core::fail(proc_error_to_core(std::move(gated).error()));
    // From here until the resume, a failure ends the gated child and its job.
    gated->job().set_terminate_on_release(true);
    auto const pid = static_cast<std::uint32_t>(gated->pid());
    std::optional<std::uint64_t> start_time = gated->start_tick();

    // The reaper waits on one pidfd; a second one lets is_running poll the root when the reaper's wait failed.
    // With a keeper, the reaper waits for the keeper, our child, and reads the status it kept.
    auto const keeper_pid = static_cast<std::uint32_t>(gated->keeper_pid());
    rt::UniqueFd keeper_handle = gated->take_keeper_pidfd();
    rt::UniqueFd reaper_handle = gated->take_pidfd();
    // Duplicating the pidfd keeps the same process without looking its pid up again, and each copy
    // is closed on its own. A failed duplicate is only logged and the spawn goes on without it; a
    // missing reaper_handle, by contrast, ends the spawn below.
    rt::UniqueFd root_handle { ::fcntl(reaper_handle.get(), F_DUPFD_CLOEXEC, 0) };
    if (!root_handle)
        rt::log::warn(imp_target, "could not retain the root process handle", { { "pid", pid }, { "error", rt::errno_text(errno) } });
    auto stdout_pipe = gated->take_stdout();
    auto stderr_pipe = gated->take_stderr();
    if (!stdout_pipe || !stderr_pipe || !reaper_handle)
        co_return core::fail(proc_error_to_core(ProcError::spawn("child stdout/stderr pipes missing")));

    // Opened while the child is still gated, so a log directory that cannot be used fails the
    // spawn before the server has run.
    auto open_sink = [dir = spec.log_dir, log = m_settings.log, files = m_settings.log_files] { return ServerLogSink::open(dir, log, files); };
    auto sink = co_await rt::on_blocking_pool(std::move(open_sink));
    if (!sink)
        co_return core::fail(proc_error_to_core(std::move(sink).error()));

    // The pipes exist from the fork, so nothing the server prints before the pump runs is lost.
    // The pump runs on its own threads, so a busy runtime never starves it.
    auto output = std::make_shared<rt::BroadcastSender<LogLine>>(output_broadcast_capacity);
    auto end_of_output = std::make_shared<rt::LatestSender<bool>>(false);
    // Started before the resume so that the pipes are drained from the first write on; a pipe
    // nobody reads fills up and then blocks the server.
    m_pumps->start(std::move(stdout_pipe), std::move(stderr_pipe), output, std::move(*sink), end_of_output, m_settings.pump_timing);

    // The reaper gets copies of these two pointers and the handle takes the originals, so neither
    // depends on the other's lifetime.
    auto exit_state = std::make_shared<ExitStateCell>();
    auto kill_requested = std::make_shared<std::atomic<bool>>(false);

    // Captured by reference, so gated must stay in this coroutine's frame until the call on the
    // pool has ended.
    auto resume = [&gated] { return gated->resume(); };
    auto resumed = co_await rt::on_blocking_pool(std::move(resume));
    if (!resumed)
        co_return core::fail(proc_error_to_core(std::move(resumed).error()));
    // With a keeper, the reaper gets both pidfds and the start tick, by which the kept status is
    // matched to this process and not to an earlier holder of the pid. Reading *status_file relies
    // on spawn_gated handing out a keeper pidfd only when the request named a keeper.
    if (keeper_handle)
        m_tasks.spawn(reap_kept_child(KeptChild { .pid = pid, .start_tick = gated->start_tick(), .keeper_pid = keeper_pid, .status_file = *status_file },
                          std::move(keeper_handle), std::move(reaper_handle), exit_state, kill_requested),
            "kept child reaper");
    else
        m_tasks.spawn(reap_supervised_child(pid, std::move(reaper_handle), exit_state, kill_requested), "supervised child reaper");

    // Not an error: the mode is noted in the log and the launch carries on.
    if (spec.console_window_mode != ConsoleWindowMode::Hidden)
        rt::log::info(imp_target, "the console window mode has no effect on Linux: the server has no console window",
            { { "pid", pid }, { "mode", mode_name(spec.console_window_mode) } });
    auto job = gated->take_job();
    // Undoes the setting made right after the fork. It has to wait until the resume has succeeded;
    // from here on, dropping the job leaves the server running.
    job.set_terminate_on_release(false);
    rt::log::info(backend_target, "supervised process started", { { "pid", pid }, { "exe", spec.program.string() }, { "keeper", keeper_pid } });

    // The start tick is known from the gate, so the sampler needs no read of /proc here on the runtime.
    TreeSampler sampler { .pid = pid, .expected_start = start_time,
        .max_age = clamp_sample_interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(spec.sample_interval)) };
    request_snapshot_refresh(sampler.max_age);
    std::unique_ptr<ServerProcess> process = std::make_unique<SupervisedChild>(SupervisedChild::Parts {
        .pid = pid,
        .start_time = start_time,
        .root_handle = std::move(root_handle),
        .sampler = sampler,
        .job = std::move(job),
        .output = std::move(output),
        .exit_state = std::move(exit_state),
        .kill_requested = std::move(kill_requested),
        .settings = m_settings,
    });
    co_return std::move(process);
}

} // namespace ward::proc

#include <ward/instance/actor/kill.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/save_check.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/stop.h>

#include "actor/rest_deadline.h"

#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/job.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>
#include "exit_code_text.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view graceful_stuck_refusal = "a previous stop could not bring this server's process tree down, so Hostwarden cannot stop it "
                                                    "again. End the PalServer process in the system monitor (or with kill), then use Hostwarden normally.";
constexpr std::string_view force_stuck_refusal = "a previous forced stop could not bring this server's process tree down, so forcing it again will "
                                                 "not either. End the PalServer process in the system monitor (or with kill), then use Hostwarden normally.";
constexpr std::string_view no_process_refusal = "this instance has no server process to stop, and reporting it Stopped would erase the reason it is "
                                                "not running and allow a restore or migration to write over its world. Repair or start it instead.";

// NB: the states are built here, not in the callers' co_await expressions (g++ 12 destroys a temporary built
// inside a co_await expression that passes it to a coroutine twice).
asio::awaitable<void> publish_phase(Actor& actor, bool publish_phases, StopPhase phase)
{
    if (!publish_phases)
        co_return;
    auto state = InstanceState::stopping(phase);
    co_await publish_state(actor, std::move(state));
}

asio::awaitable<void> publish_stopped(Actor& actor, bool publish_phases)
{
    if (!publish_phases)
        co_return;
    auto state = InstanceState::stopped();
    co_await publish_state(actor, std::move(state));
}

/// How the wait for the exit ended.
struct ExitWait {
    bool exited { false };
    bool forced { false };
};

asio::awaitable<ExitWait> await_exit(Actor& actor, proc::ServerProcess& process)
{
    auto watch = process.exit_watch();
    auto deadline = rt::Deadline::in(*actor.clock, actor.policy.exit_timeout);
    auto first = co_await rt::first_ready(watch, deadline);
    if (first && *first == 0) {
        auto seen = watch.state();
        auto code = co_await process.wait_exit();
        if (code) {
            rt::log::info(stop_target, "server exited on its own", { { "instance", actor.instance }, { "exit_code", exit_code_text(*code) } });
            co_return ExitWait { .exited = true, .forced = false };
        }
        if (seen.proven_exit() || process.exit_watch().state().proven_exit()) {
            // An adopted server's exit is proven but carries no code on Linux: after the shutdown request this is
            // the server leaving on its own.
            rt::log::info(stop_target, "server exited on its own", { { "instance", actor.instance }, { "exit_code", "none" } });
            co_return ExitWait { .exited = true, .forced = false };
        }
        rt::log::warn(stop_target, "wait_exit failed; killing the process tree", { { "instance", actor.instance }, { "error", code.error() } });
        co_return ExitWait { .exited = false, .forced = true };
    }
    if (first && *first == 1) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(actor.policy.exit_timeout).count();
        rt::log::warn(stop_target, "server did not exit in time; killing the process tree", { { "instance", actor.instance }, { "timeout_secs", secs } });
        co_return ExitWait { .exited = false, .forced = true };
    }
    rt::log::warn(stop_target, "wait_exit failed; killing the process tree", { { "instance", actor.instance }, { "error", "the wait was cancelled" } });
    co_return ExitWait { .exited = false, .forced = true };
}

/// Marks the server's reattach record with the stop, so that a later run that finds this server (still stopping,
/// or exited meanwhile) finishes the stop instead of taking the exit for a crash. A failure is only logged.
asio::awaitable<void> record_stop_request(Actor& actor, std::uint32_t pid)
{
    if (!actor.data_root)
        co_return;
    auto mark = [root = *actor.data_root, id = actor.spec.id, pid]() -> core::CoreErrorOr<void> {
        auto record = core::load_runtime_record(root, id);
        if (!record || record->pid != pid || record->stop_requested)
            return {};
        record->stop_requested = true;
        return core::write_runtime_record(root, *record);
    };
    auto marked = co_await rt::on_blocking_pool(std::move(mark));
    if (!marked)
        rt::log::warn(stop_target,
            "the reattach record could not be marked with this stop; if Hostwarden ends before the server does, the next launch may take the server's "
            "exit for a crash",
            { { "instance", actor.instance }, { "pid", pid }, { "error", marked.error() } });
}

} // namespace

std::string_view stop_result_name(StopResult result)
{
    switch (result) {
    case StopResult::Unconfirmed: return "Unconfirmed";
    case StopResult::Clean: return "Clean";
    case StopResult::StillRunning: return "StillRunning";
    }
    return "StillRunning";
}

asio::awaitable<core::CoreErrorOr<void>> within_rest_deadline(
    rt::Clock& clock, core::ControlPlaneHandle owner, asio::awaitable<core::CoreErrorOr<void>> work, std::chrono::milliseconds budget)
{
    auto answered = co_await detail::answer_before<void>(rt::Deadline::in(clock, budget), std::move(owner), std::move(work));
    if (answered)
        co_return std::move(*answered);
    co_return core::fail(core::CoreError::timeout(fmt::format("the server did not answer within {}", proc::budget_text(budget))));
}

StopGuard guard_stop_state(Actor& actor, std::string_view command)
{
    auto state = actor.current_state();
    auto kind = state.kind();
    if (kind != StateKind::NotInstalled && kind != StateKind::CrashLoop && kind != StateKind::Broken)
        return StopGuard::Proceed;
    auto action = command == "StopGraceful" ? "reporting it Stopped" : "forcing it to Stopped";
    rt::log::warn(stop_target,
        fmt::format("{} refused: this state owns no server process, and {} would erase why it is in it and open restore, migration and repair against "
                    "its world",
            command, action),
        { { "instance", actor.instance }, { "state", state.text() } });
    send_refusal(actor, command, no_process_refusal);
    return StopGuard::Refused;
}

asio::awaitable<StopResult> graceful_stop(Actor& actor, bool publish_phases, bool release_permit)
{
    auto const started = stop_start_time();
    if (actor.stuck_tree) {
        rt::log::warn(stop_target, "StopGraceful refused: a previous kill could not bring this instance's process tree down, so there is nothing here left to stop",
            { { "instance", actor.instance } });
        send_refusal(actor, "StopGraceful", graceful_stuck_refusal);
        co_return StopResult::StillRunning;
    }
    if (guard_stop_state(actor, "StopGraceful") == StopGuard::Refused)
        co_return StopResult::Clean;

    auto process = std::move(actor.live_process);
    if (!process) {
        if (release_permit)
            release_install_permit_if_idle(actor);
        co_await publish_stopped(actor, publish_phases);
        co_return StopResult::Clean;
    }

    // From here the server may end at our request: an exit seen from now on, by this run or by a later one after
    // this one was ended, is the stop.
    actor.shutdown_requested = true;
    co_await record_stop_request(actor, process->pid());

    auto const wait_secs = actor.policy.shutdown_wait_secs;
    auto const message = fmt::format("Server stopping in {}s", wait_secs);
    auto& clock = *actor.clock;
    // The control plane is held for the whole stop, whatever replaces the actor's client meanwhile.
    auto control = actor.control;

    co_await publish_phase(actor, publish_phases, StopPhase::Saving);
    bool save_requested = false;
    {
        auto save = control ? control->save() : detail::without_control_plane<void>();
        auto saved = co_await within_rest_deadline(clock, control, std::move(save));
        save_requested = saved.has_value();
        if (!saved)
            rt::log::error(stop_target,
                "the pre-stop save was refused; the world on disk may be behind what the server has in memory, and the stop continues regardless because "
                "an operator must always be able to stop a server",
                { { "instance", actor.instance }, { "error", saved.error() } });
    }
    // The game shows the shutdown request's message to the players, and its countdown starts with it: the warning
    // goes once, with that request, so it is never shown twice nor as an empty broadcast
    // (docs/decisions/2026-12-24-one-stop-warning.md).
    co_await publish_phase(actor, publish_phases, StopPhase::Announcing);
    {
        auto shutdown = control ? control->shutdown(message, wait_secs) : detail::without_control_plane<void>();
        auto requested = co_await within_rest_deadline(clock, control, std::move(shutdown));
        if (!requested)
            rt::log::warn(stop_target, "shutdown request failed; falling back to kill_tree", { { "instance", actor.instance }, { "error", requested.error() } });
    }

    co_await publish_phase(actor, publish_phases, StopPhase::AwaitingExit);
    auto waited = co_await await_exit(actor, *process);
    bool forced = waited.forced;
    if (waited.exited) {
        // The root's exit settles nothing by itself: the tree's count must be zero.
        auto verdict = co_await tree_verdict(*process);
        if (verdict.kind == TreeVerdict::Kind::Running) {
            rt::log::warn(stop_target, "the server's root process exited but processes of its tree are still running; killing the process tree",
                { { "instance", actor.instance }, { "count", verdict.count } });
            forced = true;
        } else if (verdict.kind == TreeVerdict::Kind::Unreadable) {
            rt::log::warn(stop_target, "the server's root process exited but its tree's process count cannot be read; killing the process tree to prove it down",
                { { "instance", actor.instance }, { "error", *verdict.error } });
            forced = true;
        }
    }
    if (forced) {
        co_await publish_phase(actor, publish_phases, StopPhase::Force);
        auto killed = co_await kill_tree_verified(*process, actor.instance);
        if (!killed) {
            // The reattach record stays: the next launch of Hostwarden must still find this tree.
            co_await record_stuck_tree(actor, std::move(process), std::move(killed).error());
            co_return StopResult::StillRunning;
        }
    }

    process.reset();
    co_await delete_runtime_records(actor);
    co_await settings_write_back(actor);

    co_await publish_phase(actor, publish_phases, StopPhase::VerifyingSave);
    auto verify = [install_dir = actor.spec.install_dir, started, instance = actor.instance] { return verify_save_after_stop(install_dir, started, instance); };
    auto check = co_await rt::on_blocking_pool(std::move(verify));
    // A fresh Level.sav counts when the server saved on request or left by itself; after a kill that followed a
    // refused save even a fresh file is not trusted.
    bool const confirmed = check == SaveCheck::Verified && (save_requested || !forced);
    if (!confirmed)
        rt::log::error(stop_target, "this stop could not confirm the world was written; the save on disk may be older than the session that just ended",
            { { "instance", actor.instance }, { "check", save_check_name(check) }, { "save_requested", save_requested }, { "forced", forced } });
    send_note(actor,
        note::StopFinished { .confirmed = confirmed,
            .world_present = check == SaveCheck::Verified || check == SaveCheck::Stale,
            .save_requested = save_requested,
            .forced = forced });

    if (release_permit)
        release_install_permit_if_idle(actor);
    co_await publish_stopped(actor, publish_phases);
    co_return confirmed ? StopResult::Clean : StopResult::Unconfirmed;
}

asio::awaitable<void> stop_force(Actor& actor)
{
    if (actor.stuck_tree) {
        rt::log::warn(stop_target, "StopForce refused: a previous kill could not bring this instance's process tree down, so there is nothing here left to kill",
            { { "instance", actor.instance } });
        send_refusal(actor, "StopForce", force_stuck_refusal);
        co_return;
    }
    if (guard_stop_state(actor, "StopForce") == StopGuard::Refused)
        co_return;
    co_await publish_phase(actor, true, StopPhase::Force);
    auto process = std::move(actor.live_process);
    if (!process) {
        release_install_permit_if_idle(actor);
        co_await publish_stopped(actor, true);
        co_return;
    }
    auto killed = co_await kill_tree_verified(*process, actor.instance);
    if (!killed) {
        co_await record_stuck_tree(actor, std::move(process), std::move(killed).error());
        co_return;
    }
    co_await delete_runtime_records(actor);
    co_await settings_write_back(actor);
    process.reset();
    release_install_permit_if_idle(actor);
    co_await publish_stopped(actor, true);
}

} // namespace ward::instance

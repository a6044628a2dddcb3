/*
 * Decides what becomes of commands that reach an instance while its update runs, and how the
 * instance ends up afterwards. During the update, each command handed in is dropped, applied,
 * parked in actor.parked, or turned into a cancel. Near the end, the mailbox is drained once more
 * without waiting, and the last step either relaunches the server or publishes Stopped. The stages
 * share run.stop_arrived, which any Stop sets and which rules out the relaunch.
 */
#include <ward/instance/actor/update_commands.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/start.h>

#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view update_ignored = "Update ignored: it was queued while the update pipeline was already running";

/// A stop joins the parked queue only behind a command already parked, so that it is answered in its turn; on an
/// empty queue it only suppresses the relaunch.
bool park_stop_behind(Actor& actor, ActorCommand& command)
{
    // The command is not moved from here: with nothing parked, the Stop survives only as
    // run.stop_arrived, which the caller sets.
    if (actor.parked.empty())
        return false;
    actor.parked.push_back(std::move(command));
    return true;
}

asio::awaitable<void> publish_stopped(Actor& actor)
{
    // Named before the co_await, since g++ 12 destroys a temporary built inside that expression
    // twice.
    auto state = InstanceState::stopped();
    co_await publish_state(actor, std::move(state));
}

} // namespace

Served serve_mailbox_during_update(Actor& actor, UpdateRun& run, ActorCommand command)
{
    auto const phase = std::string { run.phase };
    if (command.is<command::Update>()) {
        rt::log::warn(machine_target, update_ignored, { { "instance", actor.instance }, { "phase", phase } });
        return Served::KeepWaiting;
    }
    if (command.is<command::StopGraceful>() || command.is<command::StopForce>()) {
        run.stop_arrived = true;
        bool const queued = park_stop_behind(actor, command);
        rt::log::info(machine_target, "Stop received while the update is running: the update finishes first; the server will not be relaunched afterwards",
            { { "instance", actor.instance }, { "phase", phase }, { "queued_behind_a_parked_command", queued } });
        return Served::KeepWaiting;
    }
    // Tested before the parked queue, so a Shutdown cancels at once instead of waiting behind
    // parked commands.
    if (command.is<command::Shutdown>())
        return Served::Cancel;
    // Copied out now because the command may be moved into the queue before its name is logged.
    auto const name = std::string { command.name() };
    // Keeps the sending order: after a parked Start, even a runtime setting waits here rather than
    // overtaking it.
    if (!actor.parked.empty()) {
        actor.parked.push_back(std::move(command));
        rt::log::info(machine_target, "queued behind a command this update has already parked; it is answered in the order it was sent",
            { { "instance", actor.instance }, { "command", name }, { "phase", phase } });
        return Served::KeepWaiting;
    }
    if (command.is<command::Install>() || command.is<command::Start>()) {
        if (run.park) {
            actor.parked.push_back(std::move(command));
            rt::log::info(machine_target, "queued behind this update: it is held until the update ends, and answered before anything sent after it",
                { { "instance", actor.instance }, { "command", name }, { "phase", phase } });
        } else {
            rt::log::warn(machine_target, "ignored: this instance is still updating", { { "instance", actor.instance }, { "command", name }, { "phase", phase } });
        }
        return Served::KeepWaiting;
    }
    apply_runtime_setting(actor, command);
    return Served::KeepWaiting;
}

// Returns true when the instance has been stopped here and Stopped is published. The caller must
// not go on to finish_update then: a Shutdown leaves stop_arrived unset, so a server that was
// running would be relaunched.
asio::awaitable<bool> take_last_decision(Actor& actor, UpdateRun& run)
{
    for (;;) {
        auto command = actor.mailbox.try_recv();
        if (!command) {
            // An empty but open mailbox ends the drain; a closed one falls through and is handled
            // like a Shutdown.
            if (!actor.mailbox.is_closed())
                co_return false;
        } else {
            actor.cells->received_commands.fetch_add(1);
            if (command->is<command::Update>()) {
                rt::log::warn(machine_target, update_ignored, { { "instance", actor.instance } });
                continue;
            }
            if (command->is_runtime_setting()) {
                apply_runtime_setting(actor, *command);
                continue;
            }
            if (command->is<command::StopGraceful>() || command->is<command::StopForce>()) {
                bool const queued = park_stop_behind(actor, *command);
                rt::log::info(machine_target, "Stop was waiting in the mailbox as the update finished: the server will not be relaunched",
                    { { "instance", actor.instance }, { "queued_behind_a_parked_command", queued } });
                run.stop_arrived = true;
                continue;
            }
            if (command->is<command::Install>() || command->is<command::Start>()) {
                // Draining ends here, so later commands stay in the mailbox behind this one. With
                // Stop then Start waiting, the Stop prevents the relaunch and the Start is parked;
                // with Start then Stop, the Stop stays unread and does not prevent it.
                actor.parked.push_back(std::move(*command));
                co_return false;
            }
        }
        // A Shutdown, or the mailbox ended.
        rt::log::info(machine_target,
            "a Shutdown was already waiting when this update reached its last decision: the server is not relaunched and this instance stops",
            { { "instance", actor.instance } });
        release_install_permit_if_idle(actor);
        co_await publish_stopped(actor);
        co_return true;
    }
}

asio::awaitable<void> finish_update(Actor& actor, UpdateRun const& run)
{
    // A server that was not running before the update is left stopped, even when no Stop arrived.
    if (run.was_running && !run.stop_arrived) {
        auto relaunching = InstanceState::updating(UpdatePhase::Relaunching);
        co_await publish_state(actor, std::move(relaunching));
        (void)co_await start_server(actor, false);
        co_return;
    }
    if (run.stop_arrived)
        rt::log::info(machine_target, "the update finished; honouring the Stop that arrived while it was running instead of relaunching the server",
            { { "instance", actor.instance } });
    release_install_permit_if_idle(actor);
    co_await publish_stopped(actor);
}

} // namespace ward::instance

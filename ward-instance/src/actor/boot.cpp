#include <ward/instance/actor/boot.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/crash.h>
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/shared_ops.h>

#include "actor/rest_deadline.h"

#include <cassert>
#include <cmath>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "budgets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

enum class PortOwner { Ours, Foreign, NotYet };

/// Who holds the REST port now, judged against the tree's members. Only Ours lets a request go out.
asio::awaitable<PortOwner> rest_port_owner(Actor& actor, proc::ServerProcess& process, std::string_view not_ready)
{
    auto const port = actor.spec.ports.rest;
    if (actor.foreign_rest_listener)
        co_return PortOwner::Foreign;
    auto pids = co_await process.tree_pids();
    if (!pids) {
        rt::log::debug(machine_target, not_ready, { { "instance", actor.instance }, { "error", pids.error() } });
        co_return PortOwner::NotYet;
    }
    auto verdict = co_await actor.process_control->tcp_listener_owner(port, std::move(*pids));
    switch (verdict.kind) {
    case proc::ListenerVerdict::Kind::OwnedByTree:
        co_return PortOwner::Ours;
    case proc::ListenerVerdict::Kind::OtherOwner:
        rt::log::warn(machine_target,
            "the REST port is held by a process outside this server's tree; its answers do not count and the admin password is not sent to it",
            { { "instance", actor.instance }, { "port", port }, { "listener", verdict.text } });
        actor.foreign_rest_listener = std::move(verdict);
        co_return PortOwner::Foreign;
    case proc::ListenerVerdict::Kind::NoListener:
    case proc::ListenerVerdict::Kind::Unknown:
        break;
    }
    rt::log::debug(machine_target, not_ready, { { "instance", actor.instance }, { "error", verdict.text } });
    co_return PortOwner::NotYet;
}

} // namespace

bool is_warm_up_sentinel(double value) { return std::isnan(value) || std::isinf(value) || value < 0.0; }

bool metrics_still_warming_up(core::ServerMetrics const& metrics)
{
    if (metrics.serverfps && is_warm_up_sentinel(*metrics.serverfps))
        return true;
    if (metrics.serverframetime && is_warm_up_sentinel(*metrics.serverframetime))
        return true;
    if (auto average = metrics.extra.find("serverfpsaverage"); average != metrics.extra.end() && average->second.is_number())
        return is_warm_up_sentinel(average->second.get<double>());
    return false;
}

asio::awaitable<BootResult> boot_probe(Actor& actor)
{
    assert(actor.live_process);
    auto& clock = *actor.clock;
    auto& process = *actor.live_process;
    auto const boot_deadline = rt::Deadline::in(clock, actor.policy.boot_timeout);
    BootResult result;
    for (;;) {
        std::optional<core::ServerInfo> answer;
        bool refused = false;
        auto const owner = co_await rest_port_owner(actor, process, "boot probe not ready yet");
        if (owner == PortOwner::Foreign) {
            result.outcome = BootOutcome::ForeignListener;
            co_return result;
        }
        if (owner == PortOwner::Ours) {
            auto control = actor.control;
            auto info = control ? control->info() : detail::without_control_plane<core::ServerInfo>();
            auto answered = co_await detail::answer_before<core::ServerInfo>(earlier(clock, boot_poll_budget, boot_deadline), control, std::move(info));
            if (!answered) {
                if (boot_deadline.ready()) {
                    result.outcome = BootOutcome::NoAnswer;
                    co_return result;
                }
                rt::log::debug(machine_target, "the boot probe ran out of its per-poll budget", { { "instance", actor.instance } });
            } else if (!*answered) {
                if (answered->error().is(core::CoreErrorKind::Unauthorized))
                    refused = true;
                rt::log::debug(machine_target, "boot probe not ready yet", { { "instance", actor.instance }, { "error", answered->error() } });
            } else {
                answer = std::move(**answered);
            }
        }
        bool const running = co_await process.is_running();
        if (!running) {
            if (answer)
                rt::log::warn(machine_target, "the control plane answered but our own server process is gone; something else is holding this instance's REST port",
                    { { "instance", actor.instance }, { "version", answer->version } });
            result.outcome = BootOutcome::Exited;
            co_return result;
        }
        while (auto command = actor.mailbox.try_recv()) {
            actor.cells->received_commands.fetch_add(1);
            bool const stop = command->is_stop_class();
            result.taken.push_back(std::move(*command));
            if (stop) {
                result.outcome = BootOutcome::StopRequested;
                co_return result;
            }
        }
        if (actor.mailbox.is_closed()) {
            result.outcome = BootOutcome::StopRequested;
            co_return result;
        }
        if (answer) {
            rt::log::info(machine_target, "server is answering the control plane", { { "instance", actor.instance }, { "version", answer->version } });
            result.outcome = BootOutcome::Answered;
            co_return result;
        }
        if (refused) {
            // Only our own tree's listener was asked, so the refusal is our server's: its settings hold another password.
            rt::log::warn(machine_target, "the server refused the stored admin password; ending the start instead of waiting out the boot deadline",
                { { "instance", actor.instance }, { "port", actor.spec.ports.rest } });
            result.outcome = BootOutcome::PasswordRefused;
            co_return result;
        }
        auto pause = rt::Deadline::in(clock, boot_poll_pause);
        auto first = co_await rt::first_ready(boot_deadline, pause);
        if (!first || *first == 0) {
            result.outcome = BootOutcome::NoAnswer;
            co_return result;
        }
    }
}

asio::awaitable<WarmUpOutcome> warm_up_wait(Actor& actor)
{
    assert(actor.live_process);
    auto& clock = *actor.clock;
    auto& process = *actor.live_process;
    auto const window_end = rt::Deadline::in(clock, warm_up_window);
    auto const secs = whole_seconds(warm_up_window);
    for (;;) {
        auto const slot_end = earlier(clock, warm_up_period, window_end);
        // A slot of no length is left at the window's end: nothing is asked in it.
        auto owner = PortOwner::NotYet;
        if (!window_end.ready())
            owner = co_await rest_port_owner(actor, process, "warm-up probe not ready yet");
        if (owner == PortOwner::Foreign)
            co_return WarmUpOutcome::ForeignListener;
        if (owner == PortOwner::Ours) {
            auto control = actor.control;
            auto metrics = control ? control->metrics() : detail::without_control_plane<core::ServerMetrics>();
            auto answered = co_await detail::answer_before<core::ServerMetrics>(slot_end, control, std::move(metrics));
            if (!answered) {
                rt::log::debug(machine_target, "the warm-up probe did not answer within this poll; asking again", { { "instance", actor.instance } });
            } else if (!*answered) {
                rt::log::debug(machine_target, "warm-up probe not ready yet", { { "instance", actor.instance }, { "error", answered->error() } });
            } else if (metrics_still_warming_up(**answered)) {
                rt::log::debug(machine_target, "server is still warming up", { { "instance", actor.instance } });
            } else {
                bool const running = co_await process.is_running();
                if (running) {
                    rt::log::info(machine_target, "server counters have left the warm-up sentinel; the server is ready", { { "instance", actor.instance } });
                    co_return WarmUpOutcome::Ready;
                }
                rt::log::warn(machine_target, "the server's counters answered but our own server process is gone; something else is holding this instance's REST port",
                    { { "instance", actor.instance } });
                co_return WarmUpOutcome::Exited;
            }
        }
        bool const running = co_await process.is_running();
        if (!running)
            co_return WarmUpOutcome::Exited;
        if (actor.mailbox.size() > 0) {
            rt::log::info(machine_target, "a command is waiting, so the warm-up wait ends here; publishing Running so it can be handled against a settled state",
                { { "instance", actor.instance } });
            send_note(actor,
                note::TransitionUnconfirmed { .why = "Hostwarden stopped waiting for this server to finish warming up because another command was waiting "
                                                     "to run. The server answered its REST API, so it is being reported as running; if players cannot join "
                                                     "yet, give it another moment." });
            co_return WarmUpOutcome::Ready;
        }
        if (window_end.ready()) {
            rt::log::warn(machine_target,
                fmt::format("the server answered the REST API but its counters never left the warm-up sentinel within {}s; publishing Running anyway", secs),
                { { "instance", actor.instance } });
            send_note(actor,
                note::TransitionUnconfirmed { .why = fmt::format("the server answered its REST API but never reported live performance counters within {}s, "
                                                                 "so Hostwarden could not confirm it finished warming up. It is being reported as running; "
                                                                 "if players cannot join yet, give it another moment.",
                                                  secs) });
            co_return WarmUpOutcome::Ready;
        }
        auto slot = slot_end;
        (void)co_await rt::first_ready(slot);
    }
}

std::string foreign_listener_reason(std::uint16_t port, std::string_view listener)
{
    return fmt::format("something outside this server's process tree is listening on its REST port {} ({}), so Hostwarden could not tell its own "
                       "server's answers from a stranger's and did not send it the admin password. Free the port (or give this instance a different "
                       "one), then start the instance again.",
        port, listener);
}

std::string listener_holder_text(proc::ListenerHolder const& holder)
{
    if (holder.pid)
        return fmt::format("{}, pid {}, user {}", holder.process, *holder.pid, holder.user);
    return fmt::format("a process of user {}", holder.user);
}

std::string exited_during_startup_reason(std::optional<std::int32_t> code)
{
    std::string reason = "the server process exited during startup";
    // The code as process control reports it on Linux: the exit code, or 128 + the signal that ended it.
    constexpr std::int32_t signal_base = 128;
    constexpr std::int32_t last_signal = 64;
    if (code && *code > signal_base && *code <= signal_base + last_signal)
        reason += fmt::format(" (ended by signal {})", *code - signal_base);
    else if (code)
        reason += fmt::format(" (exit code {})", *code);
    return reason;
}

std::string password_refused_reason()
{
    // An empty AdminPassword is the one change the settings page takes in any state, and it writes the stored password back.
    return "the server refused the admin password Hostwarden keeps for this instance (its REST API answered 401 Unauthorized), so Hostwarden stopped "
           "it: it cannot save, announce to or stop a server it cannot sign in to. The AdminPassword in this server's PalWorldSettings.ini no longer "
           "matches; on the server's Settings page, clear AdminPassword and save (Hostwarden then writes its own password back), then start the "
           "server again.";
}

namespace {

/// The tree must go down: killed, or recorded as stuck. True when it is down.
asio::awaitable<bool> kill_for_start(Actor& actor)
{
    auto killed = co_await kill_tree_verified(*actor.live_process, actor.instance);
    if (!killed) {
        auto process = std::move(actor.live_process);
        co_await record_stuck_tree(actor, std::move(process), std::move(killed).error());
        co_return false;
    }
    co_return true;
}

/// The stranger found on the REST port, named for the operator as the running server's state names one.
asio::awaitable<std::string> stranger_on_rest_port(Actor& actor)
{
    if (!actor.foreign_rest_listener)
        co_return std::string { "an unknown owner" };
    auto find = [verdict = *actor.foreign_rest_listener] { return proc::find_listener_holder(verdict); };
    auto holder = co_await rt::on_blocking_pool(std::move(find));
    co_return listener_holder_text(holder);
}

asio::awaitable<void> end_start_broken(Actor& actor, std::string reason)
{
    actor.live_process.reset();
    co_await delete_runtime_records(actor);
    co_await settings_write_back(actor);
    co_await enter_broken(actor, std::move(reason));
}

} // namespace

asio::awaitable<bool> settle_launch(Actor& actor, bool restarting)
{
    // A new launch: a stranger found on the port by an earlier one is judged afresh, and the REST clients judge
    // the port's listener against the new tree.
    actor.foreign_rest_listener.reset();
    actor.unproven_listener.clear();
    if (actor.rest_proof && actor.live_process)
        actor.rest_proof->set_tree(actor.live_process->tree_lister(), actor.live_process->likely_members_lister());
    auto boot = co_await boot_probe(actor);
    for (auto& command : boot.taken)
        actor.parked.push_back(std::move(command));

    auto outcome = boot.outcome;
    bool exited = outcome == BootOutcome::Exited;
    bool foreign = outcome == BootOutcome::ForeignListener;
    bool const refused = outcome == BootOutcome::PasswordRefused;
    if (outcome == BootOutcome::StopRequested)
        co_return true;
    if (outcome == BootOutcome::Answered) {
        auto warmed = co_await warm_up_wait(actor);
        if (warmed == WarmUpOutcome::Ready) {
            auto state = InstanceState::running(Health::Healthy);
            co_await publish_state(actor, std::move(state));
            co_return true;
        }
        exited = warmed == WarmUpOutcome::Exited;
        foreign = warmed == WarmUpOutcome::ForeignListener;
    }
    if (exited) {
        if (restarting)
            co_return false;
        auto code = co_await collect_exit_code(actor);
        auto reason = exited_during_startup_reason(code);
        co_await end_start_broken(actor, std::move(reason));
        co_return true;
    }
    // Silent, refusing our password, or a stranger on its port: our tree cannot be managed, so it must not be left running unwatched.
    bool const down = co_await kill_for_start(actor);
    if (!down)
        co_return true;
    if (refused) {
        auto reason = password_refused_reason();
        co_await end_start_broken(actor, std::move(reason));
        co_return true;
    }
    if (foreign) {
        // Not a crash of our server, also in an automatic restart: the port must be freed before any launch can be
        // managed, so the start ends with the stranger named instead of counting towards the crash loop.
        auto stranger = co_await stranger_on_rest_port(actor);
        auto reason = foreign_listener_reason(actor.spec.ports.rest, stranger);
        if (restarting)
            rt::log::warn(machine_target, "the automatic restart found a stranger on the REST port; not counted as a crash",
                { { "instance", actor.instance }, { "port", actor.spec.ports.rest }, { "listener", stranger } });
        co_await end_start_broken(actor, std::move(reason));
        co_return true;
    }
    if (restarting) {
        actor.live_process.reset();
        co_return false;
    }
    // NB: the reasons are named before the co_await (g++ 12 destroys a temporary built inside it twice).
    auto reason = fmt::format("the server did not answer the REST API within {}s", whole_seconds(actor.policy.boot_timeout));
    co_await end_start_broken(actor, std::move(reason));
    co_return true;
}

} // namespace ward::instance

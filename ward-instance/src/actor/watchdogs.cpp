#include <ward/instance/actor/watchdogs.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/shared_ops.h>

#include "actor/rest_deadline.h"

#include <algorithm>
#include <limits>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// The longest one health probe may take, whatever the health interval.
constexpr std::chrono::milliseconds health_probe_cap { std::chrono::seconds(10) };
/// Failed probes in a row that make a running server Degraded.
constexpr std::uint32_t degraded_after = 3;
constexpr std::uint64_t bytes_per_mb = 1'048'576;

void add_saturating(std::uint32_t& counter)
{
    if (counter < std::numeric_limits<std::uint32_t>::max())
        ++counter;
}

CheckReport server_gone(Actor& actor)
{
    rt::log::warn(machine_target, "server process disappeared while running", { { "instance", actor.instance } });
    return CheckReport { .kind = CheckReport::Kind::ServerGone };
}

asio::awaitable<bool> still_running(Actor& actor)
{
    if (!actor.live_process)
        co_return false;
    // NB: named first, as everywhere in this file: g++ 12 built crashing frames for a co_await inside a condition.
    bool const tree_running = co_await actor.live_process->is_running();
    // The root's exit is the verdict on the server, whatever of its tree lives on: a wrapper's leftover or a
    // double-forked child is not the server, and the crash handling ends it.
    co_return tree_running && !actor.live_process->exit_watch().state().proven_exit();
}

/// The probe's answer; a probe that ran past its bound is a Timeout.
asio::awaitable<core::CoreErrorOr<core::ServerInfo>> probe_info(Actor& actor)
{
    auto& clock = *actor.clock;
    auto const bound = std::min<std::chrono::milliseconds>(actor.policy.health_interval, health_probe_cap);
    auto control = actor.control;
    auto info = control ? control->info() : detail::without_control_plane<core::ServerInfo>();
    auto const deadline = rt::Deadline::in(clock, bound);
    auto answered = co_await detail::answer_before<core::ServerInfo>(deadline, control, std::move(info));
    if (answered)
        co_return std::move(*answered);
    co_return core::fail(core::CoreError::timeout("the health probe did not answer"));
}

} // namespace

bool nobody_answered(core::CoreError const& error)
{
    if (error.is(core::CoreErrorKind::Timeout))
        return true;
    // A refusal by the listener proof sent nothing, so nothing of ours answered either.
    return error.is(core::CoreErrorKind::Api)
        && (error.has_cause(core::ErrorCause::ConnectionRefused) || error.has_cause(core::ErrorCause::Transport)
            || error.has_cause(core::ErrorCause::ListenerUnproven) || error.has_cause(core::ErrorCause::ListenerForeign));
}

asio::awaitable<CheckReport> exit_check(Actor& actor)
{
    // NB: named before the test: g++ 12 built a crashing frame for this co_await inside the if's condition.
    bool const running = co_await still_running(actor);
    if (!running)
        co_return server_gone(actor);
    co_return CheckReport {};
}

asio::awaitable<CheckReport> health_check(Actor& actor)
{
    // NB: named before the test: g++ 12 built a crashing frame for this co_await inside the if's condition.
    bool const running = co_await still_running(actor);
    if (!running)
        co_return server_gone(actor);
    // A stranger was found on the REST port in this launch: no request, and so no admin password, goes to it.
    // The probe is skipped rather than failed, so the stranger makes the server neither Degraded nor hung.
    if (actor.foreign_rest_listener)
        co_return CheckReport {};

    auto answer = co_await probe_info(actor);
    auto const published = actor.current_state();
    auto const* shown = published.get_if<state::Running>();
    bool const stranger_shown = shown && !shown->detail.empty();
    if (answer) {
        actor.unproven_listener.clear();
        if (actor.health_failures >= degraded_after || stranger_shown) {
            rt::log::info(machine_target, "health probes recovered", { { "instance", actor.instance } });
            auto state = InstanceState::running(Health::Healthy);
            co_await publish_state(actor, std::move(state));
        }
        actor.health_failures = 0;
        actor.unanswered_probes = 0;
        co_return CheckReport {};
    }

    add_saturating(actor.health_failures);
    auto const& error = answer.error();
    // Only a listener known to be a stranger's is named at once; one that could not be proven (our own server
    // closing its port between the connection and the proof, an unreadable table) fails like any other probe.
    bool const stranger = error.has_cause(core::ErrorCause::ListenerForeign);
    if (stranger) {
        // The request never left: the port's listener is not our server's. The state says who holds it, at once
        // (its answers would not be our server's anyway), and the warning is logged when that changes.
        auto const& text = error.message();
        if (text != actor.unproven_listener) {
            rt::log::warn(machine_target, "health probe failed", { { "instance", actor.instance }, { "failures", actor.health_failures }, { "error", error } });
            actor.unproven_listener = text;
        } else {
            rt::log::debug(machine_target, "health probe failed", { { "instance", actor.instance }, { "failures", actor.health_failures }, { "error", error } });
        }
        if (!shown || shown->health != Health::Degraded || shown->detail != text) {
            auto state = InstanceState::running(Health::Degraded, text);
            co_await publish_state(actor, std::move(state));
        }
    } else {
        actor.unproven_listener.clear();
        rt::log::warn(machine_target, "health probe failed", { { "instance", actor.instance }, { "failures", actor.health_failures }, { "error", error } });
        // A stranger shown before is no longer what fails: Degraded stays, without its name.
        if (actor.health_failures == degraded_after || stranger_shown) {
            auto state = InstanceState::running(Health::Degraded);
            co_await publish_state(actor, std::move(state));
        }
    }
    // An answer of any kind (a refused password, a server error) proves the API is there: only silence counts
    // towards the hang watchdog.
    if (!nobody_answered(error))
        co_return CheckReport {};
    add_saturating(actor.unanswered_probes);
    if (actor.unanswered_probes < actor.policy.hang_probes)
        co_return CheckReport {};
    co_return CheckReport { .kind = CheckReport::Kind::RestHung, .unanswered = actor.unanswered_probes };
}

asio::awaitable<CheckReport> memory_check(Actor& actor)
{
    if (!actor.live_process)
        co_return CheckReport {};
    // The sample waits for the shared snapshot's refresh, so it runs on the blocking pool. The handle outlives
    // the call: (1) only this actor's task drops `live_process`, and (2) it is suspended here until the answer.
    auto* process = actor.live_process.get();
    auto take = [process] { return process->sample(); };
    auto sample = co_await rt::on_blocking_pool(std::move(take));
    if (!sample) {
        rt::log::warn(crash_target, "memory sample failed; not restarting", { { "instance", actor.instance }, { "error", sample.error() } });
        co_return CheckReport {};
    }
    auto const bytes = sample->memory;
    send_note(actor, note::ResourceSample { .cpu_pct = sample->cpu, .rss_mb = bytes / bytes_per_mb });
    auto const threshold = actor.spec.rss_restart_mb;
    if (!threshold)
        co_return CheckReport {};
    // The threshold is checked against the figure the restart prints, in whole MB rounded up: a resident set a
    // byte over m MB reads m + 1, exactly m MB reads m. So it is over m exactly when the bytes are over m MB, and
    // the text never says "150 MB is over the 150 MB threshold" (as the rounded-down figure would).
    auto const rss_mb = bytes / bytes_per_mb + (bytes % bytes_per_mb != 0 ? 1 : 0);
    if (rss_mb > *threshold)
        co_return CheckReport { .kind = CheckReport::Kind::MemoryOverThreshold, .rss_mb = rss_mb, .threshold_mb = *threshold };
    rt::log::emit(rt::log::Level::Trace, crash_target, "memory sample under the threshold",
        { { "instance", actor.instance }, { "rss_mb", rss_mb }, { "threshold_mb", *threshold } });
    co_return CheckReport {};
}

asio::awaitable<CrashOutcome> hang_decision(Actor& actor, std::uint32_t unanswered)
{
    actor.unanswered_probes = 0;
    if (!actor.auto_restart) {
        rt::log::warn(crash_target, "the REST API is unresponsive but automatic restart is disabled; staying Degraded",
            { { "instance", actor.instance }, { "failed_probes", unanswered } });
        co_return CrashOutcome::done();
    }
    // NB: every argument is named first; g++ 12 destroys a temporary built inside the co_await expression twice.
    std::string watchdog = "the hang watchdog";
    auto reason = fmt::format("the REST API has not answered for {} consecutive probes", unanswered);
    ActorNote note = note::HangWatchdogRestart { .failed_probes = unanswered };
    std::optional<std::string> announcement;
    co_return co_await watchdog_restart(actor, std::move(watchdog), std::move(reason), std::move(note), std::move(announcement));
}

asio::awaitable<CrashOutcome> memory_restart(Actor& actor, CheckReport const& report)
{
    // NB: every argument is named first; g++ 12 destroys a temporary built inside the co_await expression twice.
    std::string watchdog = "the memory watchdog";
    auto reason = fmt::format("resident set {} MB is over the {} MB threshold", report.rss_mb, report.threshold_mb);
    ActorNote note = note::MemoryWatchdogRestart { .rss_mb = report.rss_mb };
    std::optional<std::string> announcement = "Restarting server: memory threshold reached";
    co_return co_await watchdog_restart(actor, std::move(watchdog), std::move(reason), std::move(note), std::move(announcement));
}

} // namespace ward::instance

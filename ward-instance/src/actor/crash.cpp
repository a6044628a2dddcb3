#include <ward/instance/actor/crash.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/start.h>
#include <ward/instance/actor/stop.h>

#include "actor/offloaded_work.h"
#include "actor/rest_deadline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/log.h>
#include "budgets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// How long the handle of a process that is already gone may take to report its exit code.
constexpr std::chrono::seconds exit_code_budget { 5 };

using ExitAnswer = core::CoreErrorOr<std::optional<std::int32_t>>;

/// Waits for the exit code as work of its own that owns the process handle, so a wait abandoned at the budget's
/// end is left to end on its own with nothing it touches gone. The handle goes before the answer is published.
asio::awaitable<ExitAnswer> wait_exit_owning(std::unique_ptr<proc::ServerProcess> process)
{
    auto answer = co_await process->wait_exit();
    process.reset();
    co_return answer;
}

} // namespace

asio::awaitable<std::optional<std::int32_t>> collect_exit_code(Actor& actor)
{
    auto process = std::move(actor.live_process);
    if (!process)
        co_return std::nullopt;
    auto work = wait_exit_owning(std::move(process));
    auto wait = detail::start_offloaded(co_await asio::this_coro::executor, std::move(work));
    auto deadline = rt::Deadline::in(*actor.clock, exit_code_budget);
    auto first = co_await rt::first_ready(wait.done, deadline);
    auto answered = first && *first == 0 ? wait.answer() : std::nullopt;
    if (!answered) {
        wait.cancel();
        rt::log::warn(crash_target, "the process handle never reported an exit code for a process that is already gone; carrying on with the crash handling without one",
            { { "instance", actor.instance }, { "timeout_secs", exit_code_budget.count() } });
        co_return std::nullopt;
    }
    if (!*answered) {
        rt::log::warn(crash_target, "could not read the exit code", { { "instance", actor.instance }, { "error", answered->error() } });
        co_return std::nullopt;
    }
    if (!**answered) {
        rt::log::warn(crash_target, "could not read the exit code", { { "instance", actor.instance }, { "error", (**answered).error() } });
        co_return std::nullopt;
    }
    co_return ***answered;
}

namespace {

/// Ends what the gone root left of its tree (a wrapper's `sleep &`, a child in a session of its own), so that
/// nothing of the dead server holds the world open or meets its relaunch. The failure text when the leftovers
/// outlived their kill.
asio::awaitable<std::optional<std::string>> end_the_roots_leftovers(Actor& actor)
{
    // Only a root whose exit is proven has left anything: a handle that knows of no exit is waited on as before.
    if (!actor.live_process || !actor.live_process->exit_watch().state().proven_exit())
        co_return std::nullopt;
    auto verdict = co_await tree_verdict(*actor.live_process);
    if (verdict.kind == TreeVerdict::Kind::Down)
        co_return std::nullopt;
    rt::log::warn(crash_target, "the server's root process is gone but processes of its tree live on; ending them",
        { { "instance", actor.instance }, { "processes", verdict.count } });
    auto killed = co_await kill_tree_verified(*actor.live_process, actor.instance);
    if (killed)
        co_return std::nullopt;
    co_return std::move(killed).error();
}

/// Settings commands parked by an earlier operation take effect now; every other command keeps its place.
void apply_parked_settings(Actor& actor)
{
    std::deque<ActorCommand> kept;
    for (auto& command : actor.parked) {
        if (command.is_runtime_setting())
            apply_runtime_setting(actor, command);
        else
            kept.push_back(std::move(command));
    }
    actor.parked = std::move(kept);
}

/// Drops the crashes that have left the window and counts the one at `now`.
std::uint32_t count_crash(Actor& actor, rt::Clock::SteadyTime now)
{
    auto& history = actor.crash_history;
    auto const window = actor.policy.crash_loop_window;
    std::erase_if(history, [&](rt::Clock::SteadyTime at) {
        auto age = now > at ? now - at : rt::Clock::SteadyTime::duration::zero();
        return age >= window;
    });
    history.push_back(now);
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    return history.size() >= top ? top : static_cast<std::uint32_t>(history.size());
}

enum class BackoffEnd { Elapsed, Answered };

/// Waits out the back-off while reading the mailbox; Answered with the outcome when a command or the mailbox's
/// close ends the crash handling first.
asio::awaitable<std::pair<BackoffEnd, CrashOutcome>> wait_backoff(Actor& actor, std::chrono::milliseconds backoff)
{
    // One deadline for the whole back-off: a setting taken meanwhile does not move the restart.
    auto const deadline = rt::Deadline::in(*actor.clock, backoff);
    for (;;) {
        auto first = co_await rt::first_ready(actor.mailbox, deadline);
        if (!first)
            co_return std::pair { BackoffEnd::Answered, CrashOutcome::mailbox_closed() };
        if (*first == 1)
            co_return std::pair { BackoffEnd::Elapsed, CrashOutcome::done() };
        auto command = actor.mailbox.try_recv();
        if (!command) {
            if (actor.mailbox.is_closed())
                co_return std::pair { BackoffEnd::Answered, CrashOutcome::mailbox_closed() };
            continue;
        }
        actor.cells->received_commands.fetch_add(1);
        if (!command->is_runtime_setting())
            co_return std::pair { BackoffEnd::Answered, CrashOutcome::interrupted(std::move(*command)) };
        apply_runtime_setting(actor, *command);
        if (!actor.auto_restart) {
            rt::log::warn(crash_target, "automatic restart was disabled during the crash backoff; staying Crashed until an explicit Start",
                { { "instance", actor.instance } });
            co_return std::pair { BackoffEnd::Answered, CrashOutcome::done() };
        }
    }
}

} // namespace

std::chrono::milliseconds crash_backoff(ActorPolicy const& policy, std::uint32_t count)
{
    auto const base = policy.backoff_base.count();
    auto const cap = policy.backoff_max;
    auto const shift = count == 0 ? 0u : count - 1;
    constexpr auto top = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    if (shift >= 63 || base > (top >> shift))
        return cap;
    return std::min(std::chrono::milliseconds { base * (std::chrono::milliseconds::rep { 1 } << shift) }, cap);
}

asio::awaitable<CrashOutcome> handle_crash(Actor& actor)
{
    for (;;) {
        apply_parked_settings(actor);

        auto leftovers = co_await end_the_roots_leftovers(actor);
        if (leftovers) {
            // The root's own code is known already; the tree that outlived its kill is parked, and nothing restarts.
            auto const seen = actor.live_process->exit_watch().state().reported_code;
            send_note(actor, note::Exited { .exit_code = seen ? std::optional<std::uint32_t> { static_cast<std::uint32_t>(*seen) } : std::nullopt });
            auto process = std::move(actor.live_process);
            co_await record_stuck_tree(actor, std::move(process), std::move(*leftovers));
            co_return CrashOutcome::done();
        }

        auto const code = co_await collect_exit_code(actor);
        std::optional<std::uint32_t> note_code;
        if (code)
            note_code = static_cast<std::uint32_t>(*code);
        send_note(actor, note::Exited { .exit_code = note_code });
        co_await delete_runtime_records(actor);
        co_await settings_write_back(actor);

        // An adopted server on Linux has no exit code: its exit counts as requested only when a stop of this
        // actor sent the shutdown request. A health probe left unanswered before the exit makes it a crash.
        bool const requested = (code == 0 || (!code && actor.shutdown_requested)) && actor.unanswered_probes == 0;
        if (requested) {
            rt::log::info(crash_target, "the server shut down at someone else's request (in-game /Shutdown, RCON or another REST client); not restarted",
                { { "instance", actor.instance } });
            release_install_permit_if_idle(actor);
            // NB: each state is named first; g++ 12 destroys a temporary built inside a co_await expression twice.
            auto stopped = InstanceState::stopped();
            co_await publish_state(actor, std::move(stopped));
            co_return CrashOutcome::done();
        }

        auto const count = count_crash(actor, actor.clock->now());
        if (count >= actor.policy.crash_loop_count) {
            rt::log::error(crash_target, "crash loop latched; automatic restart disabled until an explicit Start",
                { { "instance", actor.instance }, { "crashes", count }, { "window_secs", whole_seconds(actor.policy.crash_loop_window) } });
            auto loop = InstanceState::crash_loop();
            co_await publish_state(actor, std::move(loop));
            co_return CrashOutcome::done();
        }
        auto crashed = InstanceState::crashed(count);
        co_await publish_state(actor, std::move(crashed));
        if (!actor.auto_restart) {
            rt::log::warn(crash_target, "automatic restart is disabled; staying Crashed until an explicit Start", { { "instance", actor.instance } });
            co_return CrashOutcome::done();
        }

        auto const backoff = crash_backoff(actor.policy, count);
        rt::log::warn(crash_target, "server crashed; restarting after backoff",
            { { "instance", actor.instance }, { "attempt", count }, { "backoff_secs", whole_seconds(backoff) } });
        auto [end, outcome] = co_await wait_backoff(actor, backoff);
        if (end == BackoffEnd::Answered)
            co_return std::move(outcome);
        bool const finished = co_await start_server(actor, true);
        if (finished)
            co_return CrashOutcome::done();
        // The relaunch died during start-up or never answered: that is the next crash.
    }
}

asio::awaitable<CrashOutcome> watchdog_restart(
    Actor& actor, std::string watchdog, std::string reason, ActorNote note, std::optional<std::string> announcement)
{
    rt::log::warn(crash_target, "restarting the server", { { "instance", actor.instance }, { "watchdog", watchdog }, { "reason", reason } });
    send_note(actor, std::move(note));
    if (announcement) {
        auto control = actor.control;
        auto announce = control ? control->announce(std::move(*announcement)) : detail::without_control_plane<void>();
        auto announced = co_await within_rest_deadline(*actor.clock, control, std::move(announce));
        if (!announced)
            rt::log::warn(crash_target, "the restart announce failed; continuing", { { "instance", actor.instance }, { "error", announced.error() } });
    }
    auto const stopped = co_await graceful_stop(actor, true, false);
    if (stopped == StopResult::StillRunning) {
        rt::log::error(crash_target, "the restart stopped at the stop: the old process tree could not be killed, so nothing was relaunched",
            { { "instance", actor.instance }, { "watchdog", watchdog } });
        co_return CrashOutcome::done();
    }
    bool const finished = co_await start_server(actor, true);
    if (finished)
        co_return CrashOutcome::done();
    // The relaunch died during start-up or never answered: the next crash.
    co_return co_await handle_crash(actor);
}

} // namespace ward::instance

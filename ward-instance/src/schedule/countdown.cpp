#include <ward/instance/schedule/countdown.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>
#include <vector>
#include <ward/instance/manager/events.h>
#include <ward/instance/schedule/wall_clock_sleep.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view countdown_target = "ward_core::manager::schedule";

/// One warning to the players; a failure is logged and the countdown goes on.
asio::awaitable<void> send_warning(core::ControlPlaneHandle control, std::string instance, std::string text)
{
    if (!control)
        co_return;
    auto sent = co_await control->announce(std::move(text));
    if (!sent)
        rt::log::warn(countdown_target, "a scheduled stop's warning did not reach the server; the countdown continues",
            { { "instance", instance }, { "error", sent.error() } });
}

/// Waits for room in a full mailbox after the stop came due; false when the actor ended meanwhile.
asio::awaitable<bool> send_when_room(ActorHandle handle)
{
    ActorCommand stop { command::StopGraceful {} };
    bool const sent = co_await handle.send(std::move(stop));
    co_return sent;
}

/// Whether the server the stop was armed for still runs: the instance is Running (in any health) with the same
/// process. A restart that went by between two looks shows as another pid.
bool armed_run_goes_on(CountdownInput const& input)
{
    if (!input.handle.state.sender_alive() || !input.handle.current_state().is<state::Running>())
        return false;
    return input.run_pid == 0 || input.handle.pid() == input.run_pid;
}

enum class Slept : std::uint8_t { Through, Aborted, RunEnded };

/// `sliced_wall_clock_sleep` that also wakes on every state the actor publishes, and ends early once the run
/// the stop was armed for has ended.
asio::awaitable<Slept> sleep_within_run(CountdownInput& input, std::chrono::seconds duration)
{
    auto& clock = *input.clock;
    WallClockSleep const sleep { clock, duration };
    for (;;) {
        if (input.aborted.ready())
            co_return Slept::Aborted;
        if (!armed_run_goes_on(input))
            co_return Slept::RunEnded;
        auto const slice_length = sleep.next_slice();
        if (!slice_length)
            co_return Slept::Through;
        auto slice = rt::Deadline::in(clock, *slice_length);
        auto const woke = co_await rt::first_ready(input.aborted, input.handle.state, slice);
        if (!woke || *woke == 0)
            co_return Slept::Aborted;
        if (*woke == 1)
            (void)input.handle.state.take(); // Seen: the next wake is the next change.
    }
}

/// The run the stop was armed for has ended: the stop is called off (its entry removed under the lock, with
/// StopCancelled), unless it was replaced or called off already.
void end_with_the_run(CountdownInput const& input, std::string const& instance)
{
    auto const ended = input.stops->end_if_current(input.spec.id, input.token, [&] {
        if (input.on_run_ended)
            input.on_run_ended();
    });
    if (!ended)
        return;
    rt::log::info(countdown_target, "a scheduled stop was called off because the server it was armed for is no longer running",
        { { "instance", instance }, { "state", input.handle.current_state().text() } });
}

} // namespace

std::string stop_warning_text(std::string_view when, std::optional<std::string> const& message)
{
    if (message)
        return fmt::format("Server shutting down in {} - {}", when, *message);
    return fmt::format("Server shutting down in {}", when);
}

std::string duration_in_words(std::uint32_t secs)
{
    struct Part {
        std::uint32_t count;
        std::string_view unit;
    };
    std::array const parts { Part { secs / 3600, "hour" }, Part { secs % 3600 / 60, "minute" }, Part { secs % 60, "second" } };
    std::string words;
    for (auto const& part : parts) {
        if (part.count == 0)
            continue;
        if (!words.empty())
            words += ' ';
        words += fmt::format("{} {}{}", part.count, part.unit, part.count == 1 ? "" : "s");
    }
    return words.empty() ? std::string { "0 seconds" } : words;
}

asio::awaitable<bool> sliced_wall_clock_sleep(rt::Clock& clock, std::chrono::seconds duration, rt::LatestReceiver<bool>& aborted)
{
    WallClockSleep const sleep { clock, duration };
    for (;;) {
        if (aborted.ready())
            co_return false;
        auto const slice_length = sleep.next_slice();
        if (!slice_length)
            co_return true;
        auto slice = rt::Deadline::in(clock, *slice_length);
        auto const woke = co_await rt::first_ready(aborted, slice);
        if (!woke || *woke == 0)
            co_return false;
    }
}

asio::awaitable<void> run_stop_countdown(CountdownInput input)
{
    auto const instance = input.spec.id.text();
    bool const warn = input.announce == StopAnnounce::Warn;
    std::uint32_t remaining = input.secs;

    if (warn) {
        auto text = stop_warning_text(duration_in_words(input.secs), input.message);
        co_await send_warning(input.control, instance, std::move(text));
    }
    for (auto const& rung : stop_warning_ladder) {
        // Only rungs strictly inside what is left: the first warning never repeats the opening announcement.
        if (rung.lead_secs >= remaining)
            continue;
        auto const slept = co_await sleep_within_run(input, std::chrono::seconds(remaining - rung.lead_secs));
        if (slept == Slept::RunEnded)
            end_with_the_run(input, instance);
        if (slept != Slept::Through)
            co_return;
        remaining = rung.lead_secs;
        if (warn) {
            auto text = stop_warning_text(rung.when, input.message);
            co_await send_warning(input.control, instance, std::move(text));
        }
    }
    auto const lead = static_cast<std::uint32_t>(input.final_notice_lead.count());
    auto const slept = co_await sleep_within_run(input, std::chrono::seconds(remaining > lead ? remaining - lead : 0));
    if (slept == Slept::RunEnded)
        end_with_the_run(input, instance);
    if (slept != Slept::Through)
        co_return;

    // The token check under the map's lock: a countdown that was replaced or called off cannot fire, even one that
    // was already past its last sleep when that happened.
    auto status = rt::SendStatus::Sent;
    bool const fired = input.stops->fire_if_current(input.spec.id, input.token, [&] { status = input.handle.try_send(command::StopGraceful {}); });
    if (!fired) {
        rt::log::debug(countdown_target, "a scheduled stop was replaced or cancelled while it was counting down", { { "instance", instance } });
        co_return;
    }
    if (status == rt::SendStatus::Full) {
        rt::log::warn(countdown_target, "a scheduled stop came due behind a full command mailbox; waiting for room", { { "instance", instance } });
        bool const sent = co_await send_when_room(input.handle);
        if (!sent)
            status = rt::SendStatus::Closed;
    }
    if (status == rt::SendStatus::Closed)
        rt::log::warn(countdown_target, "a scheduled stop came due after its actor had ended", { { "instance", instance } });
}

} // namespace ward::instance

#pragma once

// A graceful stop of a running server some minutes or hours from now. `schedule_stop` (manager/schedule_stop.h)
// arms it (replacing an earlier one of the instance) and announces it with a StopScheduled event; its countdown
// task warns the players through the server's REST announce at fixed points before the deadline and, the
// final-notice lead before it, places StopGraceful in the actor's mailbox, whose own graceful stop then gives the
// final notice, saves and shuts down. A stop only ever ends the run it was armed for: once that server stops,
// is killed, crashes or restarts, the countdown calls its stop off (StopCancelled) instead of stopping a server
// started later. Armed stops live in memory only. Log target `ward_core::manager::schedule`.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/instance/actor/handle.h>
#include <ward/instance/schedule/armed_stops.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// Whether the countdown warns the players before the stop.
enum class StopAnnounce : std::uint8_t { Warn, Silent };

/// The shortest and the longest lead a stop can be armed with, in seconds.
inline constexpr std::uint32_t shortest_scheduled_stop_secs = 60;
inline constexpr std::uint32_t longest_scheduled_stop_secs = 86400;

/// One rung of the warning ladder: how long before the deadline, and how the warning says it.
struct StopWarning {
    std::uint32_t lead_secs;
    std::string_view when;
};
inline constexpr std::array<StopWarning, 5> stop_warning_ladder { {
    { 1800, "30 minutes" },
    { 600, "10 minutes" },
    { 300, "5 minutes" },
    { 120, "2 minutes" },
    { 60, "1 minute" },
} };

/// What one countdown holds.
struct CountdownInput {
    core::InstanceSpec spec;
    ActorHandle handle;
    /// The server's REST client, for the warnings.
    core::ControlPlaneHandle control;
    std::uint32_t secs { 0 };
    std::optional<std::string> message;
    StopAnnounce announce { StopAnnounce::Warn };
    std::uint64_t token { 0 };
    std::shared_ptr<ArmedStops> stops;
    /// Set (or dropped) when the stop is replaced or called off.
    rt::LatestReceiver<bool> aborted;
    /// The server process of the run the stop was armed for; 0 when the actor had none to tell.
    std::uint32_t run_pid { 0 };
    /// Called under the map's lock when the countdown calls its own stop off because that run ended (it
    /// publishes StopCancelled; it must not wait).
    std::function<void()> on_run_ended {};
    /// How long before the deadline StopGraceful is sent: the actor's own final notice lead.
    std::chrono::seconds final_notice_lead { 30 };
    /// Must outlive the task.
    rt::Clock* clock { &rt::real_clock() };
};

/// The countdown task of one armed stop.
boost::asio::awaitable<void> run_stop_countdown(CountdownInput input);

/// The warning text: "Server shutting down in <when>", with " - <message>" when there is one.
std::string stop_warning_text(std::string_view when, std::optional<std::string> const& message);

/// A duration in words: "1 hour 30 minutes", "1 hour 2 minutes 5 seconds", "1 minute".
std::string duration_in_words(std::uint32_t secs);

/// Sleeps `duration` as the monotonic clock or the wall clock says, whichever reaches it first, in slices of at
/// most 60 s; a machine that slept does not push the end past its wall-clock time. False when `aborted` (or the
/// task's cancellation) ended it early.
boost::asio::awaitable<bool> sliced_wall_clock_sleep(rt::Clock& clock, std::chrono::seconds duration, rt::LatestReceiver<bool>& aborted);

} // namespace ward::instance

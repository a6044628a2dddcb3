#pragma once

// How an actor takes its server down. The graceful stop warns the players, asks for a save, asks for
// a shutdown, waits for the process to leave, kills the tree only when it must, then checks on disk
// whether the world was written during the stop. The forced stop kills at once. Neither reports a
// server stopped when that would be a lie. Log target `ward_core::actor::machine::stop`.
//
// Mended:
// - An exit is settled only when the tree's active count is zero: a root that left while its tree lives on is
//   killed (the stop then counts as forced), and a count that cannot be read goes to the verified kill, whose
//   unverified answer leaves the instance Broken. Stopped is never published, the permit never given back, on the
//   root's exit alone.
// - An adopted server on Linux has no exit code: its proven exit after the shutdown request this stop sent is the
//   server leaving on its own, not a failed wait followed by a kill.
// - The stop-finished note says whether the save was requested and whether the tree was killed, beside the verdict.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/seams/control_plane.h>
#include <ward/instance/actor/actor.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// What a graceful stop answers its callers inside the actor.
enum class StopResult {
    Unconfirmed, // The server is down, but the world could not be confirmed written during the stop.
    Clean,       // Down with the world confirmed written; also when there was nothing to stop or the guard refused.
    StillRunning // The tree could not be brought down (now, or by an earlier kill).
};

std::string_view stop_result_name(StopResult);

/// Every REST step of a stop (announce, save, shutdown) is bounded by this.
inline constexpr std::chrono::milliseconds rest_step_budget { std::chrono::seconds(60) };

/// Runs a REST step beside the caller under the budget of `clock`. When the budget passes first the step is asked
/// to give up and left to end on its own (it holds `owner`, the control plane it calls, and its own arguments), and
/// the answer is the Timeout error "the server did not answer within 60s".
boost::asio::awaitable<core::CoreErrorOr<void>> within_rest_deadline(rt::Clock& clock, core::ControlPlaneHandle owner,
    boost::asio::awaitable<core::CoreErrorOr<void>> step, std::chrono::milliseconds budget = rest_step_budget);

/// The answer of the stops' state guard.
enum class StopGuard { Proceed, Refused };

/// The state guard of both stops: NotInstalled, CrashLoop and Broken own no server process, so a stop there is
/// refused (WARN and a refused-command note with `command`); the state is left as it is.
StopGuard guard_stop_state(Actor& actor, std::string_view command);

/// The graceful stop. `publish_phases` publishes each phase and the final Stopped (the update's drain runs without,
/// and then only Broken can appear); `release_permit` gives the permit back at the end when idle.
boost::asio::awaitable<StopResult> graceful_stop(Actor& actor, bool publish_phases, bool release_permit);

/// The StopForce command: no announcement, no save, no verification, no stop-finished note; Stopping{Force},
/// then Stopped, or Broken when the tree outlives its kill.
boost::asio::awaitable<void> stop_force(Actor& actor);

} // namespace ward::instance

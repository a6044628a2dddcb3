#pragma once

// The two waits after a launch that decide when the instance is Running. The boot probe waits until the server's
// REST API answers at all; the warm-up wait then waits until its live counters show the world loaded, never longer
// than 30 s. Both watch the process (a server that dies during startup is not reported running), and both keep the
// instance responsive: a stop command ends the boot probe, any waiting command ends the warm-up. Log target
// `ward_core::actor::machine`; every event carries `instance`.
//
// Mended: an answer on the REST port counts only when the listening socket belongs to our server's process tree.
// Before each request the port's listener is judged against the tree's members (process control's socket tables):
// nothing is sent while nobody or an unprovable owner listens, and a listener outside the tree is the
// foreign-occupant path: no request (so no admin password) goes to that port again in this launch, the tree is
// killed and the instance left Broken with a reason that names the port.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/seams/server_records.h>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// Each boot `info` request is bounded by this.
inline constexpr std::chrono::milliseconds boot_poll_budget { std::chrono::seconds(4) };
/// The pause between boot polls.
inline constexpr std::chrono::milliseconds boot_poll_pause { std::chrono::seconds(2) };
/// The warm-up window, counted from the boot probe's success: a constant, not a policy value.
inline constexpr std::chrono::milliseconds warm_up_window { std::chrono::seconds(30) };
/// The warm-up poll period; each `metrics` request is bounded by the end of its slot.
inline constexpr std::chrono::milliseconds warm_up_period { std::chrono::seconds(2) };

enum class BootOutcome { Answered, Exited, StopRequested, NoAnswer, ForeignListener, PasswordRefused };
enum class WarmUpOutcome { Ready, Exited, ForeignListener };

/// The boot probe's outcome and the commands it took out of the mailbox (each counted), in arrival order.
struct BootResult {
    BootOutcome outcome { BootOutcome::NoAnswer };
    std::vector<ActorCommand> taken;
};

/// Not a number, infinite, or below zero (negative zero is not below zero).
bool is_warm_up_sentinel(double value);
/// Whether a tested counter holds the sentinel: `serverfps`, `serverframetime`, and "serverfpsaverage" when the
/// answer carries it as a JSON number. An answer with none of them holds no sentinel.
bool metrics_still_warming_up(core::ServerMetrics const& metrics);

/// Polls `info` (4 s each, 2 s apart) until it answers, the process is gone, a stop-class command arrives or the
/// mailbox closes, a foreign listener holds the REST port, our own server refuses the admin password (one refusal
/// is enough: a password does not start to match by waiting), or the policy's boot deadline passes. Needs a live
/// process.
boost::asio::awaitable<BootResult> boot_probe(Actor& actor);

/// Polls `metrics` every 2 s until no tested counter holds the sentinel, the process is gone, a foreign listener
/// holds the port, a command waits in the mailbox (it is left there) or the 30 s window ends. Needs a live process.
boost::asio::awaitable<WarmUpOutcome> warm_up_wait(Actor& actor);

/// The reason of a start that found a stranger's listener on the REST port; `listener` names its holder
/// (`listener_holder_text`).
std::string foreign_listener_reason(std::uint16_t port, std::string_view listener);

/// Who holds a stranger's listener, as the reason names it: "python3, pid 4242, user nobody", or "a process of user
/// nobody" when no readable process holds the socket.
std::string listener_holder_text(proc::ListenerHolder const& holder);

/// The reason of a start whose own server refused the admin password Hostwarden keeps for the instance.
std::string password_refused_reason();

/// The reason of a start whose server exited before it was up, naming its exit code or the signal that ended it
/// (process control's code: 128 + the signal for a killed server).
std::string exited_during_startup_reason(std::optional<std::int32_t> code);

/// The end of a launch: the boot probe, then the warm-up wait, and what their outcomes make of the instance (the
/// taken commands parked whatever the outcome; Running and healthy; Broken after an exit, a silence or a foreign
/// listener, the tree killed first where it still runs). True when the start is finished whatever its outcome;
/// false only when `restarting` and the server exited during startup (the process left in `live_process`) or was
/// killed for silence or a foreign listener: the caller then counts another crash. A refused admin password ends
/// Broken even when `restarting`: every further restart would be refused the same way, and a crash loop would hide why.
boost::asio::awaitable<bool> settle_launch(Actor& actor, bool restarting);

} // namespace ward::instance

#pragma once

// What the actor does when its server went away without being asked (`handle_crash`), and the restart the memory
// and hang watchdogs ask for (`watchdog_restart`). A crash is counted within the policy's window; enough of them
// latch CrashLoop, fewer restart the server after an exponential back-off, during which the mailbox is still read.
// Log target `ward_core::actor::machine::crash`; every event carries `instance`.
//
// Mended: the exit is settled at the tree, not the root (`is_running` answers false only once the job's count is
// zero), and an adopted server on Linux, which has no exit code, counts as shut down at a request only when the
// actor itself sent that request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// The answer of `handle_crash` and `watchdog_restart` to the run loop.
struct CrashOutcome {
    enum class Kind { Done, MailboxClosed, Interrupted };
    Kind kind { Kind::Done };
    /// The command that ended a back-off (Interrupted only); already counted.
    std::optional<ActorCommand> command;

    static CrashOutcome done() { return {}; }
    static CrashOutcome mailbox_closed() { return { Kind::MailboxClosed, std::nullopt }; }
    static CrashOutcome interrupted(ActorCommand command) { return { Kind::Interrupted, std::move(command) }; }
};

/// The delay before the automatic restart after the `count`-th crash of the window: base × 2^(count - 1), capped by
/// the policy's longest delay (also when the product overflows). A count of 0 is taken as 1.
std::chrono::milliseconds crash_backoff(ActorPolicy const& policy, std::uint32_t count);

/// The exit code of the gone `live_process`, which it takes out; none when there is no process, its handle did not
/// answer within 5 s, or answered an error (each logged). On Linux a killed server's code is 128 + the signal.
boost::asio::awaitable<std::optional<std::int32_t>> collect_exit_code(Actor& actor);

/// The server is gone without a request: collects its exit code (5 s at most), sends the exited note, deletes the
/// reattach record, writes the saved settings back, then tells a requested shutdown from a crash, counts the crash,
/// latches CrashLoop or waits out the back-off and restarts.
boost::asio::awaitable<CrashOutcome> handle_crash(Actor& actor);

/// A watchdog's restart: note, optional announcement, graceful stop with its phases and the permit kept, relaunch;
/// a relaunch that fails is the next crash.
boost::asio::awaitable<CrashOutcome> watchdog_restart(
    Actor& actor, std::string watchdog, std::string reason, ActorNote note, std::optional<std::string> announcement);

} // namespace ward::instance

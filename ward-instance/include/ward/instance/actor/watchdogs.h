#pragma once

// The three checks of the supervised wait: the exit check (is the server's tree still there), the health check
// (does its REST API answer; Degraded after three failures, the hang count for probes nobody answered), and the
// memory check (a resource-sample note per sample, and the threshold). They detect and report; the run loop decides
// (`handle_crash`, `watchdog_restart`). Log target `ward_core::actor::machine` for the exit and health checks,
// `ward_core::actor::machine::crash` for the memory check and the hang decision; every event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ward/core/error/core_error.h>
#include <ward/instance/actor/actor.h>
#include <ward/instance/actor/crash.h>

namespace ward::instance {

/// What a check reports to the run loop.
struct CheckReport {
    enum class Kind { None, ServerGone, MemoryOverThreshold, RestHung };
    Kind kind { Kind::None };
    /// MemoryOverThreshold: the sample's resident set in whole MB rounded up (so over the threshold exactly when
    /// its bytes are), and the threshold in MB.
    std::uint64_t rss_mb { 0 };
    std::uint32_t threshold_mb { 0 };
    /// RestHung: the unanswered probes counted.
    std::uint32_t unanswered { 0 };
};

/// Whether a failed probe proves that nobody answered at all: a Timeout, or an Api error whose cause is a refused
/// connection, a broken-off exchange or a listener the proof refused (nothing was sent to it).
bool nobody_answered(core::CoreError const& error);

/// Every exit-poll tick: ServerGone once the live process's root has exited (proven), even while processes of its
/// tree live on, or once nothing of it runs.
boost::asio::awaitable<CheckReport> exit_check(Actor& actor);

/// Every health tick: `is_running` first, then one `info` bounded by the smaller of the health interval and 10 s.
/// Nothing is sent (so no admin password) while this launch has found a stranger on the REST port: None.
boost::asio::awaitable<CheckReport> health_check(Actor& actor);

/// Every memory tick: one sample of the tree, its note, and the threshold of the definition's `rss_restart_mb`.
boost::asio::awaitable<CheckReport> memory_check(Actor& actor);

/// The hang report's decision: restart through the hang watchdog with automatic restart on; otherwise one warning
/// and the count starts again (answers Done).
boost::asio::awaitable<CrashOutcome> hang_decision(Actor& actor, std::uint32_t unanswered);

/// The memory report's restart through the memory watchdog (automatic restart is not consulted).
boost::asio::awaitable<CrashOutcome> memory_restart(Actor& actor, CheckReport const& report);

} // namespace ward::instance

#pragma once

// Whether some server is already serving a world from an install: asked before the manager publishes an install
// as idle or lets an operation rewrite its world. Only proof counts as idle: the REST port refused the connection
// and the process table shows no server process running from the install. Every other outcome that names no
// world leaves the question open. Holds no lock; may run for one install from several callers at once.
// Log target `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/proc/process_control.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// The answer of the occupancy probe.
struct OccupancyProbe {
    /// The REST port refused the connection and no server process runs from the install.
    struct Idle {
        bool operator==(Idle const&) const = default;
    };
    /// Nothing was settled; the text says why, as a sentence part for the operator.
    struct Unsettled {
        /// What the operator should look at: the REST port, or a process the text names (a server process of the
        /// install, or one the process table could not rule out), where a port would send them the wrong way.
        enum class Lead { RestPort, NamedProcess };
        std::string text;
        Lead lead { Lead::RestPort };
        bool operator==(Unsettled const&) const = default;
    };
    /// A server answered with the world it has open; `world_in_install` tells whether that world's folder exists
    /// in this install.
    struct Serving {
        std::string world_guid;
        bool world_in_install { false };
        bool operator==(Serving const&) const = default;
    };

    std::variant<Idle, Unsettled, Serving> value;

    bool idle() const { return std::holds_alternative<Idle>(value); }
    Unsettled const* unsettled() const { return std::get_if<Unsettled>(&value); }
    Serving const* serving() const { return std::get_if<Serving>(&value); }
    bool operator==(OccupancyProbe const&) const = default;
};

/// The budgets the callers ask with.
inline constexpr std::chrono::milliseconds startup_probe_budget { 500 };
inline constexpr std::chrono::milliseconds shutdown_probe_budget { 2000 };

/// The budget in whole milliseconds, as the probe's texts print it (a negative budget is 0).
std::uint64_t budget_millis(std::chrono::nanoseconds budget);

/// Asks `control`'s `info` within `budget` (on `clock`; a budget too large for the clock never runs out) and,
/// when the port refused the connection, the process table (through `processes`, on the blocking pool) whether a
/// server runs from the instance's install folder. Never fails: see `OccupancyProbe`. Cancelling the wait abandons
/// the REST call. `clock` must outlive the call.
boost::asio::awaitable<OccupancyProbe> probe_occupancy(core::InstanceSpec spec, core::ControlPlaneHandle control,
    std::shared_ptr<proc::ProcessControl> processes, std::chrono::nanoseconds budget, rt::Clock& clock = rt::real_clock());

} // namespace ward::instance

/*
 * Asks an install's REST port whether a server is already at work there and sorts the outcome into
 * Serving, Idle or Unsettled. A reply that names a world is Serving. Only a refused connection can
 * lead to Idle, and then only after the process table has shown no server of this install. All
 * other outcomes, such as a timeout, another error or a reply without a world, are Unsettled and
 * carry a text with the reason, so doubt is never reported as Idle.
 */
#include <ward/instance/manager/occupancy.h>

#include "actor/rest_deadline.h"

#include <algorithm>
#include <fmt/format.h>
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// The deadline of now plus the budget; a sum past what the clock can hold never comes.
rt::Deadline deadline_after(rt::Clock& clock, std::chrono::nanoseconds budget)
{
    auto const now = clock.now();
    auto const room = rt::Clock::SteadyTime::max() - now;
    // Comparing with the room left avoids an addition that could overflow. If the clock stood at
    // 100 and ended at 1000, the room would be 900: a budget of 900 never expires, one of 899 does
    // at 999.
    if (budget >= room)
        return rt::Deadline::never();
    // A negative budget counts as zero, that is, as already used up.
    return rt::Deadline::in(clock, std::max(budget, std::chrono::nanoseconds::zero()));
}

/// The REST port refused the connection: idle only when no server process runs from the install either (one
/// may be booting, or have stopped answering), and only when the process table could say so.
asio::awaitable<OccupancyProbe> check_process_table(core::InstanceSpec spec, std::shared_ptr<proc::ProcessControl> processes)
{
    auto const rest_port = spec.ports.rest;
    // Without a process table the refusal alone proves nothing, so the result is Unsettled.
    if (!processes)
        co_return OccupancyProbe { OccupancyProbe::Unsettled {
            fmt::format("REST port {} refused the connection, but there is no process table to show that no server runs from this install", rest_port) } };
    // Three outcomes follow: an error, a pid, or a successful search that found nothing. Only the
    // last gives Idle.
    auto found = co_await processes->find_running_server(spec.install_dir);
    if (!found) {
        rt::log::warn(registry_target, "the process table could not show that no server of this install is running",
            { { "instance", spec.id }, { "slug", spec.slug }, { "error", found.error() } });
        co_return OccupancyProbe { OccupancyProbe::Unsettled { fmt::format(
            "REST port {} refused the connection, but the process table could not show that no server runs from this install ({})", rest_port,
            found.error().text()), OccupancyProbe::Unsettled::Lead::NamedProcess } };
    }
    // The outer value was checked above; this tests the optional pid inside it, hence the double
    // dereference below.
    if (*found) {
        rt::log::warn(registry_target, "the REST port refused the orphan probe, but a server process of this install is running",
            { { "instance", spec.id }, { "slug", spec.slug }, { "pid", **found } });
        co_return OccupancyProbe { OccupancyProbe::Unsettled { fmt::format(
            "REST port {} refused the connection, but server process {} is running from this install; it may still be starting or have stopped answering",
            rest_port, **found), OccupancyProbe::Unsettled::Lead::NamedProcess } };
    }
    co_return OccupancyProbe { OccupancyProbe::Idle {} };
}

} // namespace

// Rounds down to whole milliseconds: 1,999,999 ns gives 1 and 999,999 ns gives 0. Zero and
// negative budgets give 0.
std::uint64_t budget_millis(std::chrono::nanoseconds budget)
{
    // Nanoseconds over a million: at most about 9.2e12, so the 64-bit result never needs to saturate.
    return budget.count() <= 0 ? 0 : static_cast<std::uint64_t>(budget.count() / 1'000'000);
}

asio::awaitable<OccupancyProbe> probe_occupancy(core::InstanceSpec spec, core::ControlPlaneHandle control,
    std::shared_ptr<proc::ProcessControl> processes, std::chrono::nanoseconds budget, rt::Clock& clock)
{
    auto const rest_port = spec.ports.rest;
    // A null control must not be called, so without_control_plane supplies an awaitable of the
    // same type and the code below needs no second path.
    auto info = control ? control->info() : detail::without_control_plane<core::ServerInfo>();
    auto answered = co_await detail::answer_before<core::ServerInfo>(deadline_after(clock, budget), control, std::move(info));
    // An empty outer value means that the deadline came first. A request that ended in time, even
    // with an error, goes on to the next check.
    if (!answered) {
        auto const millis = budget_millis(budget);
        rt::log::warn(registry_target, "the orphan probe ran out of budget without an answer",
            { { "instance", spec.id }, { "slug", spec.slug }, { "rest_port", rest_port }, { "budget_ms", millis } });
        co_return OccupancyProbe { OccupancyProbe::Unsettled {
            fmt::format("REST port {} accepted a connection but did not answer within {} ms", rest_port, millis) } };
    }
    if (!*answered) {
        auto const& error = answered->error();
        // A refusal is the one error worth a second look, since it shows that nothing was
        // listening on the port. Other errors leave open whether a server is there.
        if (is_connection_refused(error)) {
            rt::log::debug(registry_target, "nothing answered the orphan probe", { { "instance", spec.id }, { "error", error } });
            co_return co_await check_process_table(std::move(spec), std::move(processes));
        }
        rt::log::warn(registry_target, "the orphan probe failed in a way that does not prove the install is idle",
            { { "instance", spec.id }, { "slug", spec.slug }, { "rest_port", rest_port }, { "error", error } });
        co_return OccupancyProbe { OccupancyProbe::Unsettled {
            fmt::format("the probe of REST port {} did not settle whether anything is serving this install ({})", rest_port, error.text()) } };
    }
    auto world = std::move((*answered)->worldguid);
    // Without a world id there is nothing to look for in the install, so a server that does answer
    // is still not reported as Serving.
    if (world.empty())
        co_return OccupancyProbe { OccupancyProbe::Unsettled { fmt::format(
            "REST port {} answered successfully but reported no world yet; a server may still be starting or loading this install", rest_port) } };
    // The closure holds its own copies because it runs on the blocking pool, where the file lookup
    // cannot stall the coroutine's executor.
    auto look = [install_dir = spec.install_dir, world] { return world_dir_exists(install_dir, world); };
    bool const in_install = co_await rt::on_blocking_pool(std::move(look));
    // in_install is false when the install has no directory for the reported world: a server
    // answers on this port, but its world is not found here.
    co_return OccupancyProbe { OccupancyProbe::Serving { std::move(world), in_install } };
}

} // namespace ward::instance

#include <ward/instance/manager/shutdown.h>

#include "actor/offloaded_work.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <map>
#include <optional>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/manager/occupancy.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "budgets.h"
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

std::string_view verdict_name(ServerVerdict verdict)
{
    switch (verdict) {
    case ServerVerdict::LiveServer: return "live server";
    case ServerVerdict::Gone: return "gone";
    case ServerVerdict::AnotherImage: return "another image";
    case ServerVerdict::CannotTell: break;
    }
    return "cannot tell";
}

std::string pid_text(std::optional<std::uint32_t> pid) { return pid ? std::to_string(*pid) : std::string { "none" }; }

/// Process control's verdict on the pid, with the start time the instance's reattach record holds for that same
/// pid; "cannot tell" without a pid or without a verdict function. Reads a file and /proc: the blocking pool.
asio::awaitable<ServerVerdict> pid_verdict(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::optional<std::uint32_t> pid)
{
    auto const& verdict = manager->services().server_verdict;
    if (!pid || !verdict)
        co_return ServerVerdict::CannotTell;
    auto ask = [data_root = manager->data_root(), id, pid = *pid, verdict] {
        auto record = core::load_runtime_record(data_root, id);
        bool const recorded = record && record->pid == pid;
        return verdict(pid, recorded, recorded ? record->process_start_time : 0);
    };
    co_return co_await rt::on_blocking_pool(std::move(ask));
}

/// One occupancy probe of the install with the shutdown's budget; a reason when it did not show the install idle.
asio::awaitable<std::optional<std::string>> probe_not_idle(std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec)
{
    auto control = manager->probe_control_plane(spec);
    auto const slug = spec.slug;
    auto answer = co_await probe_occupancy(std::move(spec), std::move(control), manager->services().process_control, shutdown_probe_budget,
        *manager->services().clock);
    if (answer.idle())
        co_return std::nullopt;
    if (auto const* unsettled = answer.unsettled())
        co_return "Hostwarden could not establish whether it is still running (" + unsettled->text + ")";
    auto const* serving = answer.serving();
    co_return served_install_text(slug, serving->world_guid, serving->world_in_install);
}

/// Waits up to a quarter of the request for world-mutating operations in flight; answers those still running then.
asio::awaitable<std::vector<core::InstanceId>> wait_for_world_ops(std::shared_ptr<InstanceManager> manager, std::chrono::milliseconds requested)
{
    auto const& state = manager->world_op_state();
    if (state->world_op_owners().empty())
        co_return std::vector<core::InstanceId> {};
    auto& clock = *manager->services().clock;
    auto const wait = requested / 4;
    rt::log::info(world_ops_target, "a world-mutating operation is in flight; waiting for it before stopping anything",
        { { "budget_secs", whole_seconds(wait) } });
    auto const deadline = clock.now() + wait;
    while (!state->world_op_owners().empty() && clock.now() < deadline)
        co_await clock.wait_until(std::min(clock.now() + world_op_poll_interval, deadline));

    auto interrupted = state->world_op_owners();
    std::sort(interrupted.begin(), interrupted.end());
    for (auto const& id : interrupted)
        rt::log::warn(world_ops_target,
            "a restore, migration or WorldOption repair was still running at exit and has been abandoned; its staging directory is still on disk",
            { { "instance", id }, { "budget_secs", whole_seconds(wait) } });
    co_return interrupted;
}

/// Re-checks one instance an earlier shutdown could not confirm down; its Failed row, or none once confirmed.
asio::awaitable<std::optional<ShutdownRow>> recheck_unaccounted(std::shared_ptr<InstanceManager> manager, core::InstanceId id, UnaccountedInstance record)
{
    auto const& spec = record.spec;
    if (record.state.sender_alive()) {
        rt::log::warn(registry_target,
            "the actor an earlier shutdown could not end is still running; this instance stays unaccounted for whatever its server is doing",
            { { "instance", id }, { "slug", spec.slug } });
        co_return ShutdownRow { spec.slug,
            StopOutcome::failed("the supervisor Hostwarden asked to shut down has still not finished, so this instance cannot be accounted for"), id };
    }

    auto const verdict = co_await pid_verdict(manager, id, record.pid);
    std::optional<std::string> reason;
    if (verdict == ServerVerdict::LiveServer) {
        reason = fmt::format("its server process (pid {}) is still running, so the forced kill an earlier shutdown reported did not take", *record.pid);
    } else {
        reason = co_await probe_not_idle(manager, spec);
        if (!reason) {
            if (verdict == ServerVerdict::Gone || verdict == ServerVerdict::AnotherImage)
                rt::log::info(registry_target,
                    "the server an earlier shutdown could not account for is gone, and its process id confirms it; this instance no longer blocks an update or a close",
                    { { "instance", id }, { "slug", spec.slug }, { "pid", pid_text(record.pid) } });
            else
                rt::log::info(registry_target,
                    "nothing is serving the install an earlier shutdown could not account for; its process could not be checked directly, so this rests on "
                    "the control-plane probe alone",
                    { { "instance", id }, { "slug", spec.slug } });
            co_return std::nullopt;
        }
        if (verdict == ServerVerdict::CannotTell)
            *reason += "; its process id could not be checked, so this is unverified";
    }
    rt::log::error(registry_target, "an earlier shutdown could not bring this instance down and it is still not accounted for",
        { { "instance", id }, { "slug", spec.slug }, { "rest_port", spec.ports.rest }, { "pid", pid_text(record.pid) },
            { "liveness", verdict_name(verdict) }, { "reason", *reason } });
    co_return ShutdownRow { spec.slug, StopOutcome::failed("an earlier shutdown could not bring this instance down and it is still not accounted for: " + *reason), id };
}

/// A clean stop whose actor ended Broken counts only once the install is shown idle; the reason when it is not.
asio::awaitable<std::optional<std::string>> broken_not_idle(std::shared_ptr<InstanceManager> manager, core::InstanceId id, UnaccountedInstance record)
{
    if (record.pid && manager->services().server_verdict) {
        auto const verdict = co_await pid_verdict(manager, id, record.pid);
        if (verdict == ServerVerdict::LiveServer)
            co_return fmt::format("its server process (pid {}) is still running, so nothing about this instance was brought down", *record.pid);
    }
    co_return co_await probe_not_idle(std::move(manager), std::move(record.spec));
}

} // namespace

std::vector<ShutdownRow> unclean_shutdowns(ShutdownReport const& report)
{
    std::vector<ShutdownRow> unclean;
    std::copy_if(report.rows.begin(), report.rows.end(), std::back_inserter(unclean), [](ShutdownRow const& row) { return !row.outcome.clean(); });
    return unclean;
}

asio::awaitable<ShutdownReport> shutdown_all(std::shared_ptr<InstanceManager> manager, std::chrono::milliseconds requested)
{
    ShutdownReport report { .timeout = requested };
    auto& clock = *manager->services().clock;
    auto const stop_budget = manager->apply_shutdown_budget_floor(requested);

    report.interrupted_world_ops = co_await wait_for_world_ops(manager, requested);

    // Records of instances registered again are stale: their new actor is stopped below like any other.
    std::vector<core::InstanceId> registered;
    {
        auto held = manager->lock_entries();
        for (auto const& [id, entry] : held.entries())
            registered.push_back(id);
    }
    auto const unaccounted = manager->unaccounted_instances().erase_and_copy(registered);
    std::vector<core::InstanceId> confirmed;
    for (auto const& [id, record] : unaccounted) {
        auto row = co_await recheck_unaccounted(manager, id, record);
        if (row)
            report.rows.push_back(std::move(*row));
        else
            confirmed.push_back(id);
    }
    manager->unaccounted_instances().erase(confirmed);

    std::vector<InstanceEntry> entries;
    {
        auto held = manager->lock_entries();
        for (auto const& [id, entry] : held.entries())
            entries.push_back(entry);
    }
    if (!entries.empty())
        rt::log::info(registry_target, "shutting every instance down",
            { { "instances", entries.size() }, { "timeout_secs", whole_seconds(requested) }, { "stop_budget_secs", whole_seconds(stop_budget) } });
    std::map<core::InstanceId, UnaccountedInstance> pre_stop;
    for (auto const& entry : entries) {
        auto const pid = entry.handle.pid();
        pre_stop.emplace(entry.spec.id,
            UnaccountedInstance { entry.spec, pid == 0 ? std::nullopt : std::optional<std::uint32_t> { pid }, entry.handle.state });
    }

    // Every stop runs at once in a task of its own; awaiting them in order takes about as long as the slowest.
    std::vector<detail::OffloadedWork<ShutdownRow>> stops;
    for (auto& entry : entries) {
        auto stop = stop_instance(entry.spec.slug, stop_budget, std::move(entry.handle), entry.spec.id, clock);
        stops.push_back(detail::start_offloaded<ShutdownRow>(asio::make_strand(manager->tasks().executor()), std::move(stop)));
    }
    std::vector<ShutdownRow> stopped;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        (void)co_await rt::first_ready(stops[i].done);
        auto answer = stops[i].answer();
        if (answer && *answer) {
            stopped.push_back(std::move(**answer));
            continue;
        }
        auto const& spec = entries[i].spec;
        auto const error = answer ? answer->error() : std::string { "the shutdown was cancelled" };
        rt::log::error(registry_target, "an instance shutdown task panicked", { { "error", error }, { "instance", spec.id }, { "slug", spec.slug } });
        stopped.push_back(ShutdownRow { spec.slug,
            StopOutcome::failed("the shutdown task panicked, so this instance was never confirmed down; its server may still be running"), spec.id });
    }
    entries.clear(); // The handles went to the stops; the specs are in the pre-stop records.

    for (auto& row : stopped) {
        auto const& record = pre_stop.at(row.instance);
        if (!row.outcome.clean() || !record.state.current().is<state::Broken>())
            continue;
        auto reason = co_await broken_not_idle(manager, row.instance, record);
        if (!reason)
            continue;
        rt::log::error(registry_target, "this instance ended the drain Broken and could not be shown idle; it is not a clean stop",
            { { "instance", row.instance }, { "slug", row.slug }, { "was", row.outcome }, { "reason", *reason } });
        row.outcome = StopOutcome::failed(std::move(*reason));
    }

    std::map<core::InstanceId, InstanceEntry> removed;
    std::uint64_t generation = 0;
    {
        auto held = manager->lock_entries();
        std::swap(removed, held.entries());
        generation = manager->scheduler().next_generation(); // Taken with the entries gone, so no arming can be newer.
    }
    removed.clear(); // The last handles go outside the lock.
    for (auto const& [id, record] : pre_stop)
        rearm_scheduler(*manager, id, generation, std::nullopt); // Ends the instance's runners.
    manager->exit_codes()->clear();
    manager->armed_stops()->cancel_all();

    for (auto const& row : stopped) {
        if (row.outcome.kind != StopOutcome::Kind::Failed)
            continue; // A forced stop that settled counts as down.
        auto record = pre_stop.find(row.instance);
        if (record == pre_stop.end())
            continue;
        rt::log::warn(registry_target, "this instance was never confirmed down; every later shutdown re-probes it before it can report a clean run",
            { { "instance", row.instance }, { "slug", row.slug }, { "pid", pid_text(record->second.pid) } });
        manager->unaccounted_instances().insert(row.instance, std::move(record->second));
    }

    std::move(stopped.begin(), stopped.end(), std::back_inserter(report.rows));
    std::stable_sort(report.rows.begin(), report.rows.end(), [](ShutdownRow const& a, ShutdownRow const& b) { return a.instance < b.instance; });
    for (auto const& row : report.rows)
        if (!row.outcome.clean())
            rt::log::warn(registry_target, "instance did not shut down cleanly", { { "instance", row.instance }, { "slug", row.slug }, { "outcome", row.outcome } });
    co_return report;
}

} // namespace ward::instance

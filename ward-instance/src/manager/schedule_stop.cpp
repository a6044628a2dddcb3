#include <ward/instance/manager/schedule_stop.h>

#include <fmt/format.h>
#include <utility>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance {

core::CoreErrorOr<void> check_stop_lead(std::uint32_t secs)
{
    if (static_cast<std::uint32_t>(secs - shortest_scheduled_stop_secs) > longest_scheduled_stop_secs - shortest_scheduled_stop_secs)
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "a stop can be scheduled between 60 seconds and 24 hours from now, and {} seconds is outside that. To stop this server sooner, stop it now.", secs)));
    return {};
}

core::CoreErrorOr<void> schedule_stop(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::uint32_t secs,
    std::optional<std::string> message, StopAnnounce announce)
{
    if (auto lead = check_stop_lead(secs); !lead)
        return lead;
    auto entry = manager->instance_entry(id);
    if (!entry)
        return core::fail(std::move(entry).error());
    auto& clock = *manager->services().clock;
    auto const deadline = clock.system_now() + std::chrono::seconds(secs);
    auto const& factory = manager->services().control_plane_factory;
    auto control = factory ? (*factory)(entry->spec) : core::ControlPlaneHandle {};
    auto stops = manager->armed_stops();
    auto const final_notice_lead = std::chrono::seconds(manager->policy().shutdown_wait_secs);

    auto start = [&](std::uint64_t token) {
        auto [abort, aborted] = CountdownAbort::make();
        CountdownInput input {
            .spec = entry->spec,
            .handle = clone_actor_handle(entry->handle),
            .control = control,
            .secs = secs,
            .message = message,
            .announce = announce,
            .token = token,
            .stops = stops,
            .aborted = std::move(aborted),
            .run_pid = entry->handle.pid(),
            // Under the map's lock, as every other change of it is announced.
            .on_run_ended = [events = manager->events(), id] { publish_event(events, make_event(id, event::StopCancelled {})); },
            .final_notice_lead = final_notice_lead,
            .clock = &clock,
        };
        manager->tasks().spawn(run_stop_countdown(std::move(input)), "scheduled stop countdown");
        return ArmedStop { .deadline = deadline, .message = message, .countdown = std::move(abort), .token = token };
    };
    // Published under the map's lock: a cancel racing this arming publishes its StopCancelled before or after this
    // event exactly as it removed the entry before or after the insertion.
    auto armed = [&] { publish_event(manager->events(), make_event(id, event::StopScheduled { .message = message, .deadline = deadline })); };
    stops->arm(id, start, armed);
    return {};
}

bool cancel_armed_stop(InstanceManager& manager, core::InstanceId id) { return manager.armed_stops()->cancel(id); }

bool call_off_armed_stop(InstanceManager& manager, core::InstanceId id)
{
    auto cancelled = [&] { publish_event(manager.events(), make_event(id, event::StopCancelled {})); };
    return manager.armed_stops()->cancel(id, cancelled);
}

} // namespace ward::instance

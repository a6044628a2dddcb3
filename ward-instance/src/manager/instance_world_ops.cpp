/*
 * Connects the manager to the world-operation code. One part gathers an instance's state, permits,
 * probe and services into the request that claims its install; the other builds the guards that
 * routing asks about operations in progress, the start-up sweep and free ports.
 */
#include <ward/instance/manager/instance_world_ops.h>

#include <utility>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/ports.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance {

// Fails at once when the manager has no handle for the instance; otherwise the answer of
// begin_world_op is passed on unchanged.
boost::asio::awaitable<core::CoreErrorOr<WorldOpGuard>> begin_instance_world_op(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, std::string verb)
{
    auto handle = manager->actor_handle(spec.id);
    if (!handle)
        co_return core::fail(std::move(handle).error());
    // The id and the control plane are taken from the spec before it is moved into the request.
    auto const id = spec.id;
    auto control = manager->probe_control_plane(spec);
    WorldOpRequest request {
        .spec = std::move(spec),
        .verb = std::move(verb),
        .state = handle->state,
        .install_permits = handle->install_permits,
        .control = std::move(control),
        .processes = manager->services().process_control,
        .on_foreign_server =
            [events = manager->events(), id](std::string const& world_guid, bool world_in_install) {
                publish_event(events, make_event(id, event::ForeignServer { world_guid, world_in_install }));
            },
        .clock = manager->services().clock,
    };
    auto granted = co_await begin_world_op(manager->world_op_state(), std::move(request));
    co_return granted;
}

namespace {

// The callbacks share ownership of the world-op state, so it lives as long as the guards do.
RoutingGuards world_op_and_port_guards(std::shared_ptr<WorldOpState> world_ops)
{
    return RoutingGuards {
        .world_op_holds = [world_ops](core::InstanceId id) { return world_ops->world_op_holds(id); },
        .startup_sweep_finished = [world_ops](core::InstanceId id) { return world_ops->startup_sweep_finished(id); },
        .ports_free = [](core::PortAssignment const& ports) { return ensure_ports_free(ports); },
    };
}

} // namespace

// Unlike the overload below, this one sets no `install_unserved`.
std::shared_ptr<RoutingGuards const> standard_routing_guards(std::shared_ptr<WorldOpState> world_ops)
{
    return std::make_shared<RoutingGuards const>(world_op_and_port_guards(std::move(world_ops)));
}

std::shared_ptr<RoutingGuards const> standard_routing_guards(ManagerServices const& services)
{
    auto guards = world_op_and_port_guards(services.world_ops);
    // The probe factory is preferred; the general one is the fallback, and both may be unset.
    auto factory = services.probe_control_plane_factory ? services.probe_control_plane_factory : services.control_plane_factory;
    // Captures the pieces it needs by value, so the guards do not depend on `services` staying
    // alive.
    guards.install_unserved = [factory, processes = services.process_control, clock = services.clock](core::InstanceSpec spec, std::string verb) {
        // Has to run before the spec is moved into the request; without a factory the proof goes
        // ahead with no control plane.
        auto control = factory ? (*factory)(spec) : nullptr;
        // State and permits stay empty, as no actor handle is looked up on this path.
        WorldOpRequest request { .spec = std::move(spec),
            .verb = std::move(verb),
            .state = {},
            .install_permits = {},
            .control = std::move(control),
            .processes = processes,
            .on_foreign_server = {},
            .clock = clock };
        return prove_install_idle(std::move(request));
    };
    return std::make_shared<RoutingGuards const>(std::move(guards));
}

} // namespace ward::instance

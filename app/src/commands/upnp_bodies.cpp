// The port-mapping commands: map the instance's game and query ports on the router for 4 hours, unmap them, and
// what the application's own lease record says. The router calls and the lease file work run on the blocking
// pool; the status answers from the record, checked against the router when the record says mapped.

#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> upnp_map_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("upnp_map", "unknown instance"));
    auto job = [network = target->state->network, manager = target->state->manager, id = target->id, spec = std::move(*spec)] {
        return network->map_upnp_ports(spec, [manager, id] { return manager->find_instance_spec(id); });
    };
    auto mapped = co_await run_blocking_job("upnp_map", std::move(job));
    if (!mapped)
        co_return std::unexpected(std::move(mapped).error());
    if (!*mapped)
        co_return std::unexpected(error::to_cmd_err("upnp_map", mapped->error()));
    co_return nullptr;
}

asio::awaitable<Outcome> upnp_unmap_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("upnp_unmap", "unknown instance"));
    auto const network = target->state->network;
    auto unmapped = co_await network->unmap_upnp_ports(std::move(*spec));
    // The record stays on a refusal, so the next Unmap still has something to act on.
    if (!unmapped)
        co_return std::unexpected(error::to_cmd_err("upnp_unmap", unmapped.error().message));
    auto forget = [network, id = target->id.text()] { return network->forget_upnp_lease(id); };
    auto forgotten = co_await run_blocking_job("upnp_unmap", std::move(forget));
    if (!forgotten)
        co_return std::unexpected(std::move(forgotten).error());
    if (!*forgotten)
        co_return std::unexpected(error::to_cmd_err("upnp_unmap", fmt::format("the router mappings were removed, but the lease record still says they are there: {}",
                                                                              forgotten->error())));
    co_return nullptr;
}

// The record answers, also for an instance that is no longer registered; a registered one's ports are checked
// against the router, which may have restarted and lost them.
asio::awaitable<Outcome> upnp_status_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    auto job = [network = target->state->network, id = target->id.text(), spec = std::move(spec)] { return network->upnp_status(id, spec); };
    auto status = co_await run_blocking_job("upnp_status", std::move(job));
    if (!status)
        co_return std::unexpected(std::move(status).error());
    wire::JsonWriter out;
    types::write_upnp_status(out, *status);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> upnp_bodies()
{
    return {
        { "upnp_map", {}, upnp_map_body },
        { "upnp_unmap", {}, upnp_unmap_body },
        { "upnp_status", {}, upnp_status_body },
    };
}

} // namespace hostwarden::commands

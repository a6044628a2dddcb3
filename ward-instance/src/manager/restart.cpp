/*
 * Restarts a running instance by queueing a graceful stop to its actor, waiting until the state
 * settles, then checking the ports and queueing a start. It gives up with false when the instance
 * is not running or when the command counters show that someone else spoke to the actor in
 * between. A true result means the start was queued, not that the server is up.
 */
#include <ward/instance/manager/restart.h>

#include <ward/instance/manager/ports.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/stop_instance.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

core::CoreError actor_gone(core::InstanceId id) { return core::CoreError::proc(fmt::format("instance {}: its actor task is no longer running", id.text())); }

} // namespace

asio::awaitable<core::CoreErrorOr<bool>> restart_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    auto& handle = entry->handle;
    if (!handle.current_state().is<state::Running>())
        co_return false;

    // Read before the stop is queued, so that the stop itself is counted: from 7 the count must
    // reach 8, and 9 means another command was taken too.
    auto const counted_before = handle.received_commands();
    ActorCommand stop = command::StopGraceful {};
    bool const stop_queued = co_await mailbox_send(handle, std::move(stop));
    if (!stop_queued)
        co_return core::fail(actor_gone(id));

    co_await wait_until_settled(handle.state);

    // Exactly one command taken (our StopGraceful) and nothing waiting: nobody else spoke to the actor meanwhile.
    if (handle.received_commands() - counted_before != 1 || handle.queued_commands() != 0) {
        rt::log::info(registry_target, "restart stopped at the stop: another command was issued while it was draining", { { "instance", id } });
        co_return false;
    }

    // Checked only after the stop, as the old server could still hold these ports before it. On
    // failure the stop stands and no start is sent.
    auto ports = ensure_ports_free(entry->spec.ports);
    if (!ports)
        co_return core::fail(std::move(ports).error());

    ActorCommand start = command::Start {};
    bool const start_queued = co_await mailbox_send(handle, std::move(start));
    if (!start_queued)
        co_return core::fail(actor_gone(id));
    co_return true;
}

} // namespace ward::instance

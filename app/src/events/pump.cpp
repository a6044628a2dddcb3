/*
 * Wires the event pipeline together: manager events enter a bounded queue through a forwarder
 * task, and a batcher task drains that queue into the outlet that subscriptions read. The returned
 * bus shares ownership of the outlet, the task scope and the scope for writes, so later
 * subscriptions join the same pipeline.
 */
#include <hostwarden/events/pump.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::events {

ManagerFeed manager_feed(std::shared_ptr<ward::instance::InstanceManager> manager)
{
    // Subscribing needs its own statement: inside the call below it could be evaluated after
    // manager had been moved from.
    auto events = manager->subscribe();
    return manager_feed(std::move(manager), std::move(events));
}

ManagerFeed manager_feed(std::shared_ptr<ward::instance::InstanceManager> manager, ward::instance::EventReceiver events)
{
    // The callable owns a share of the manager, and lists the instances when it is called, not
    // when the feed is made.
    auto registry = [manager = std::move(manager)] {
        std::vector<std::pair<ward::core::InstanceId, ward::instance::InstanceState>> snapshot;
        for (auto& [spec, state] : manager->list_instances())
            snapshot.emplace_back(spec.id, std::move(state));
        return snapshot;
    };
    return ManagerFeed { std::move(events), std::move(registry) };
}

std::shared_ptr<EventBus> start_event_pump(boost::asio::any_io_executor executor, ManagerFeed feed, PumpTasks tasks, PumpPolicy policy)
{
    auto bus = std::make_shared<EventBus>(executor);
    bus->full_queue = policy.full_queue;
    // The broadcast starts without a receiver: batches are held until the first subscription.
    bus->outlet = std::make_shared<BatchOutlet>();
    auto [queue_sender, queue_receiver] = ward::rt::make_mailbox<UiEvent>(event_queue_capacity);
    bus->event_queue = queue_sender;
    // The join worker is optional, and it is called here before tasks.poll is moved into the
    // forwarder's inputs.
    if (tasks.join_worker)
        bus->tasks->spawn(tasks.join_worker(bus->writes), "join-notification worker");
    // queue_sender is copied here and into the bus, so the queue has more than one sender.
    ForwarderInputs inputs { std::move(feed.events), std::move(feed.registry), queue_sender, std::move(tasks.poll), policy.clock, bus->tasks, bus->writes };
    bus->tasks->spawn(forward_manager_events(std::move(inputs)), "manager-event forwarder");
    bus->tasks->spawn(batch_ui_events(std::move(queue_receiver), bus->outlet, policy.batch), "batcher");
    return bus;
}

std::shared_ptr<EventBus> start_event_pump(boost::asio::any_io_executor executor, std::shared_ptr<ward::instance::InstanceManager> manager,
                                           PumpTasks tasks)
{
    return start_event_pump(std::move(executor), manager_feed(std::move(manager)), std::move(tasks));
}

} // namespace hostwarden::events

#pragma once

// Starting the event pump: the event queue (1024), the batch broadcast (256, no receiver until the first
// `events_subscribe`), the held list, and the pump's long-lived tasks: the join-notification worker, the
// manager-event forwarder and the batcher.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <hostwarden/events/batcher.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/manager_forwarder.h>
#include <memory>

namespace ward::instance {
class InstanceManager;
}

namespace hostwarden::events {

/// The tasks of other parts that the pump starts: the poll task of each running instance, and the
/// join-notification worker, which runs once for the pump's life. The poll factory binds the sender of the
/// join-notification queue (32 notices) whose receiver the worker holds.
struct PumpTasks {
    PollTaskFactory poll;
    /// None: no join notifications (tests). Handed the scope its deliveries go into, which the pump's stop awaits.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ward::rt::TaskScope> deliveries)> join_worker;
};

/// What the forwarder follows: a receiver taken now, and the registry's snapshot.
struct ManagerFeed {
    ward::instance::EventReceiver events;
    RegistrySnapshot registry;
};

/// The feed of the application's manager, with a receiver taken now.
ManagerFeed manager_feed(std::shared_ptr<ward::instance::InstanceManager> manager);
/// The same with a receiver taken earlier (before the load, so that what the load publishes is forwarded too).
ManagerFeed manager_feed(std::shared_ptr<ward::instance::InstanceManager> manager, ward::instance::EventReceiver events);

/// Timings a test can shorten or put on a manual clock.
struct PumpPolicy {
    BatchPolicy batch {};
    FullQueuePolicy full_queue {};
    ward::rt::Clock* clock { nullptr }; // Stamps the forwarder's events; the machine's clock when none.
};

/// Starts the pump on `executor` (the runtime) and answers its bus. Cannot fail; its tasks log their own failures.
std::shared_ptr<EventBus> start_event_pump(boost::asio::any_io_executor executor, ManagerFeed feed, PumpTasks tasks, PumpPolicy policy = {});

/// The setup step's hook: the pump over the application's manager.
std::shared_ptr<EventBus> start_event_pump(boost::asio::any_io_executor executor, std::shared_ptr<ward::instance::InstanceManager> manager,
                                           PumpTasks tasks);

} // namespace hostwarden::events

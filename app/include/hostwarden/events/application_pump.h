#pragma once
// The event pump as the running program has it: poll tasks over the instance manager that hand joins to the one
// join worker and store a sample every 15 s in `metrics.db`; and its stop for the shutdown step.

#include <chrono>
#include <hostwarden/events/pump.h>
#include <memory>
#include <ward/core/seams/notifier.h>

namespace ward::core::metrics {
class MetricsStore;
}

namespace hostwarden::events {

PumpTasks application_pump_tasks(std::shared_ptr<ward::instance::InstanceManager> manager,
    std::shared_ptr<ward::core::metrics::MetricsStore> metrics, ward::core::NotifierHandle notifier);

/// Stops the current subscription and the pump's long-lived tasks (the forwarder's end aborts the poll tasks) and
/// waits for them within `budget`; true when all ended in time. Blocks: the shutdown step's thread, never a worker.
bool stop_event_pump(EventBus& bus, std::chrono::milliseconds budget);

} // namespace hostwarden::events

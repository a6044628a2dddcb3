#pragma once
// The event pump as the running program has it: poll tasks over the instance manager that hand joins to the one
// join worker and store a sample every 15 s in `metrics.db`. The shutdown ends it with `EventBus::stop`.

#include <hostwarden/events/pump.h>
#include <memory>
#include <ward/core/seams/notifier.h>

namespace ward::core::metrics {
class MetricsStore;
}

namespace hostwarden::events {

PumpTasks application_pump_tasks(std::shared_ptr<ward::instance::InstanceManager> manager,
    std::shared_ptr<ward::core::metrics::MetricsStore> metrics, ward::core::NotifierHandle notifier);

} // namespace hostwarden::events

/*
 * Wires the event pump's tasks to the instance manager, the metrics store and the notifier. One
 * join queue connects them: each poll task gets a sender, and the join worker drains the receiver.
 * The returned closures capture what they need by value, so they can be called after this function
 * has returned.
 */
#include <hostwarden/events/application_pump.h>
#include <hostwarden/events/join_notifier.h>
#include <hostwarden/events/metric_sample.h>
#include <hostwarden/events/poll_task.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::events {

PumpTasks application_pump_tasks(std::shared_ptr<ward::instance::InstanceManager> manager,
    std::shared_ptr<ward::core::metrics::MetricsStore> metrics, ward::core::NotifierHandle notifier)
{
    auto [joins, join_receiver] = make_join_queue();
    // Moved out once, when the pump starts the worker; shared only so the factory is copyable.
    auto receiver = std::make_shared<JoinQueueReceiver>(std::move(join_receiver));
    PumpTasks tasks;
    // A second call would hand the worker a receiver that has already been moved from.
    tasks.join_worker = [notifier, receiver](std::shared_ptr<ward::rt::TaskScope> deliveries) {
        return run_join_notifier(notifier, std::move(*receiver), std::move(deliveries));
    };

    // Only success or failure matters to the sink, so the insert's own success value is dropped
    // and an error is passed on.
    auto store = [metrics](MetricSample const& sample) -> ward::core::CoreErrorOr<void> {
        auto stored = ward::core::metrics::insert_metric_sample(*metrics, sample.instance, sample.point);
        if (!stored)
            return std::unexpected(std::move(stored).error());
        return {};
    };
    // The sink runs the insert on the blocking pool, so a poll task awaits the result without
    // holding up its executor.
    auto sink = blocking_sample_sink(std::move(store));
    // The captured joins and sink are copied into each task's inputs, so all poll tasks share one
    // queue and one store.
    tasks.poll = [manager, joins, sink](PollTaskStart start) {
        PollTaskInputs inputs;
        inputs.instance = start.instance;
        inputs.find_instance_spec = [manager](ward::core::InstanceId id) { return manager->find_instance_spec(id); };
        inputs.process_sample = std::move(start.samples);
        inputs.events = std::move(start.events);
        inputs.joins = joins;
        inputs.store_sample = sink;
        inputs.writes = std::move(start.writes);
        inputs.rest_proofs = manager->services().rest_proofs;
        return run_event_pump(std::move(inputs));
    };
    return tasks;
}

} // namespace hostwarden::events

#include <hostwarden/events/application_pump.h>
#include <hostwarden/events/join_notifier.h>
#include <hostwarden/events/metric_sample.h>
#include <hostwarden/events/poll_task.h>
#include <hostwarden/events/subscription.h>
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
    tasks.join_worker = [notifier, receiver] { return run_join_notifier(notifier, std::move(*receiver)); };

    auto store = [metrics](MetricSample const& sample) -> ward::core::CoreErrorOr<void> {
        auto stored = ward::core::metrics::insert_metric_sample(*metrics, sample.instance, sample.point);
        if (!stored)
            return std::unexpected(std::move(stored).error());
        return {};
    };
    auto sink = blocking_sample_sink(std::move(store));
    tasks.poll = [manager, joins, sink](PollTaskStart start) {
        PollTaskInputs inputs;
        inputs.instance = start.instance;
        inputs.find_instance_spec = [manager](ward::core::InstanceId id) { return manager->find_instance_spec(id); };
        inputs.process_sample = std::move(start.samples);
        inputs.events = std::move(start.events);
        inputs.joins = joins;
        inputs.store_sample = sink;
        return run_event_pump(std::move(inputs));
    };
    return tasks;
}

bool stop_event_pump(EventBus& bus, std::chrono::milliseconds budget)
{
    std::shared_ptr<Subscription> current;
    {
        std::lock_guard lock { bus.forwarder.mutex };
        current = std::move(bus.forwarder.current);
        bus.forwarder.id.reset();
    }
    if (current)
        current->stop();
    bus.tasks.abort_all();
    auto const deadline = std::chrono::steady_clock::now() + budget;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()); };
    bool ended = true;
    for (auto const* task : { &bus.tasks.forwarder, &bus.tasks.batcher, &bus.tasks.join_worker })
        ended = task->wait_finished(std::max(left(), std::chrono::milliseconds { 0 })) && ended;
    if (current)
        ended = current->task().wait_finished(std::max(left(), std::chrono::milliseconds { 0 })) && ended;
    return ended;
}

} // namespace hostwarden::events

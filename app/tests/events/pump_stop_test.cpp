/*
 * Checks that stopping the event pump waits for writes already handed off instead of cutting them
 * short. The test starts a pump over a scripted metrics store and a scripted notifier, holds one
 * sample write and one join delivery open at gates, and only then asks the bus to stop. The stop
 * must stay pending while bus->writes still counts both, and finish after the gates are released.
 * The landed counters tell a write that received its answer from one that ended without it.
 */
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <hostwarden/events/join_notifier.h>
#include <hostwarden/events/poll_task.h>
#include <hostwarden/events/pump.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/scripted_answer.h>
#include "poll_bench.h"

namespace hostwarden::events {
namespace pump_stop_test {

using namespace std::chrono_literals;
using ward::core::CoreErrorOr;

constexpr auto fault_budget = ward::testing::eventually_budget;

/// A notifier whose deliveries answer from a script; counts the ones that finished with their answer.
class ScriptedNotifier final : public ward::core::Notifier {
public:
    ward::testing::Script<CoreErrorOr<void>> answers { CoreErrorOr<void> {} };
    // Atomic because the coroutine raises it on the runtime while the test thread reads it.
    std::atomic<int> landed { 0 };

    boost::asio::awaitable<CoreErrorOr<void>> notify(ward::core::Notification) override
    {
        auto answer = co_await ward::testing::answer_or_cancelled(answers);
        // Only a successful answer counts, so a delivery that ends with an error leaves landed
        // unchanged.
        if (answer)
            ++landed;
        co_return answer;
    }
};

/// A metrics store whose writes answer from a script; counts the ones that were stored.
struct ScriptedStore {
    ward::testing::Script<CoreErrorOr<void>> answers { CoreErrorOr<void> {} };
    std::atomic<int> landed { 0 };

    // The store comes in by value so that the coroutine frame shares ownership of it for as long
    // as the write is suspended.
    static boost::asio::awaitable<CoreErrorOr<void>> write(std::shared_ptr<ScriptedStore> store, MetricSample)
    {
        auto answer = co_await ward::testing::answer_or_cancelled(store->answers);
        if (answer)
            ++store->landed;
        co_return answer;
    }
};

TEST(EventPumpStop, a_metric_write_and_a_join_delivery_under_way_are_awaited_and_land)
{
    ward::rt::Runtime runtime { 2 };
    auto const spec = hostwarden::events::testing::poll_test_spec();
    auto manager = ward::instance::make_event_channel();
    ManagerFeed feed { manager->subscribe(), [id = spec.id] {
                          return std::vector<std::pair<ward::core::InstanceId, ward::instance::InstanceState>> {
                              { id, ward::instance::InstanceState::running() } };
                      } };
    auto server = std::make_shared<ward::testing::FakeControlPlane>();
    auto store = std::make_shared<ScriptedStore>();
    auto notifier = std::make_shared<ScriptedNotifier>();
    // Both gates are queued before the pump starts, so the first write and the first delivery
    // already find a hanging answer.
    auto write_gate = store->answers.push_hang(CoreErrorOr<void> {});
    auto delivery_gate = notifier->answers.push_hang(CoreErrorOr<void> {});

    auto [joins, join_receiver] = make_join_queue();
    auto receiver = std::make_shared<JoinQueueReceiver>(std::move(join_receiver));
    PumpTasks tasks;
    tasks.join_worker = [notifier, receiver](std::shared_ptr<ward::rt::TaskScope> deliveries) {
        // The receiver is handed over here, so the worker can be started with it once only.
        return run_join_notifier(notifier, std::move(*receiver), std::move(deliveries));
    };
    // The application's poll task, whose first store tick falls due at its start.
    tasks.poll = [spec, server, store, joins](PollTaskStart start) {
        PollTaskInputs inputs;
        inputs.instance = start.instance;
        inputs.find_instance_spec = [spec](ward::core::InstanceId) { return std::optional { spec }; };
        inputs.process_sample = std::move(start.samples);
        inputs.events = std::move(start.events);
        inputs.joins = joins;
        inputs.store_sample = [store](MetricSample sample) { return ScriptedStore::write(store, std::move(sample)); };
        inputs.writes = std::move(start.writes);
        inputs.make_client = [server](ward::core::InstanceSpec const&) -> ward::core::ControlPlaneHandle { return server; };
        return run_event_pump(std::move(inputs));
    };
    auto bus = start_event_pump(runtime.executor(), std::move(feed), std::move(tasks));
    queue_join_notice(joins, player_joined_notice(spec.id, spec.name, "Ann"));
    // Stopping before both answers hang would prove nothing, because a write that had not begun
    // yet is not under way.
    ASSERT_TRUE(ward::testing::eventually([&] { return store->answers.hanging() == 1 && notifier->answers.hanging() == 1; }));

    // Runs the stop on the runtime and leaves the test thread free to watch it and release the
    // gates.
    auto stopped = boost::asio::co_spawn(runtime.executor(), bus->stop(), boost::asio::use_future);
    // The pump's own tasks end on their cancellation; the two writes they handed off are not cancelled.
    ASSERT_TRUE(ward::testing::eventually([&] { return bus->tasks->active() == 0; }));
    // One sample write plus one join delivery: both are counted in the same scope.
    EXPECT_EQ(bus->writes->active(), 2u);
    // A zero wait only looks at the future without blocking; timeout means the stop has not
    // returned.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the stop waits for the writes under way";

    write_gate.release();
    delivery_gate.release();
    // The bounded wait comes before get(), so a stop that never ends fails the test instead of
    // blocking it.
    ASSERT_EQ(stopped.wait_for(fault_budget), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(store->landed.load(), 1) << "the sample write under way was stored, not cancelled";
    EXPECT_EQ(notifier->landed.load(), 1) << "the join notification under way was delivered, not cancelled";
    EXPECT_EQ(bus->writes->active(), 0u);
    runtime.stop();
}

} // namespace pump_stop_test
} // namespace hostwarden::events

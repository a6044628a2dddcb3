/*
 * Checks the manager's event channel, a bounded ring that each subscriber reads at its own pace,
 * and the stamping of events by make_event. Events go in through publish_event and are read back
 * with try_recv, which is empty once a subscriber has caught up.
 */
#include <gtest/gtest.h>
#include <ward/instance/manager/events.h>

namespace ward::instance::events_tests {
namespace {

core::InstanceId const event_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

ManagerEvent log_event(std::string text) { return make_event(event_id, event::Log { std::move(text) }); }

TEST(ManagerEvents, an_event_published_without_subscribers_is_gone_for_later_ones)
{
    auto events = make_event_channel();
    publish_event(events, log_event("nobody hears this"));
    auto late = events->subscribe();
    EXPECT_FALSE(late.try_recv().has_value());
}

TEST(ManagerEvents, a_subscriber_behind_by_one_more_than_the_ring_is_told_it_missed_one_then_reads_the_rest_in_order)
{
    auto events = make_event_channel();
    auto slow = events->subscribe();
    // The bound is inclusive, so capacity + 1 events numbered from 0 are published. Event 0 is
    // pushed out, which gives one missed event and then 1 up to the capacity.
    for (std::size_t i = 0; i <= manager_event_capacity; ++i)
        publish_event(events, log_event(std::to_string(i)));

    auto first = slow.try_recv();
    ASSERT_TRUE(first && std::holds_alternative<rt::Lagged>(*first));
    EXPECT_EQ(std::get<rt::Lagged>(*first).missed, 1u);
    for (std::size_t i = 1; i <= manager_event_capacity; ++i) {
        auto item = slow.try_recv();
        ASSERT_TRUE(item && std::holds_alternative<ManagerEvent>(*item)) << i;
        EXPECT_EQ(std::get<event::Log>(std::get<ManagerEvent>(*item).kind).message, std::to_string(i));
    }
    EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(ManagerEvents, an_event_carries_its_instance_and_the_time_it_was_built)
{
    auto before = std::chrono::system_clock::now();
    auto built = make_event(event_id, event::StopCancelled {});
    EXPECT_EQ(built.instance, event_id);
    // The clock readings on both sides bracket the stamp without needing a fake clock.
    EXPECT_GE(built.ts, before);
    EXPECT_LE(built.ts, std::chrono::system_clock::now());
    EXPECT_EQ(built.kind.index(), 8u) << "StopCancelled is the ninth kind";
}

} // namespace
} // namespace ward::instance::events_tests

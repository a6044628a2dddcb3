/*
 * Drives event subscriptions by hand on a single thread: the test flushes numbered log events into
 * the bus outlet and polls the io_context so that the forwarding task passes them to a fake
 * window. With no subscriber the batches are held, and the next subscription receives them first
 * as one message. Because each event carries a running number, a test can tell exactly which
 * events were sent, held or lost. The cases cover replacement, stale ids, a channel that is gone,
 * a full window queue and malformed command arguments.
 */
#include "fake_window.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/events/batcher.h>
#include <hostwarden/events/subscription.h>
#include <numeric>
#include <ward/rt/log.h>

namespace subscription_test {

using namespace hostwarden::events;
using namespace std::chrono_literals;
using hostwarden::commands::Channel;
using hostwarden::commands::ChannelSend;
using hostwarden::events::testing::FakeWindow;

ward::core::InstanceId const instance = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

// The number travels as the text of a log event, which numbers_in and Rail::held turn back into an
// int; numbered(3, 2) gives events "3" and "4".
std::vector<UiEvent> numbered(int from, int count)
{
    std::vector<UiEvent> events;
    for (int n = from; n < from + count; ++n)
        events.push_back(build_ui_event(instance, kind::Log { std::to_string(n) }, 1.0));
    return events;
}

// The numbers of the events in one channel message.
std::vector<int> numbers_in(std::string const& message)
{
    std::vector<int> numbers;
    for (auto const& event : nlohmann::json::parse(message))
        numbers.push_back(std::stoi(event.at("kind").at("message").get<std::string>()));
    return numbers;
}

// The expected counterpart of numbered: range(3, 3) is 3, 4, 5.
std::vector<int> range(int from, int count)
{
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), from);
    return numbers;
}

// A bus on one thread with a manual clock; the test flushes batches itself, as the batcher would.
struct Rail {
    // Declared first and so destroyed last, because the work guard and the bus below both refer to
    // this context.
    boost::asio::io_context io;
    // NB: an io_context that runs out of work stops, and a stopped one runs nothing more until restarted.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    // The bus keeps a pointer to this clock in full_queue, so the clock is declared before the bus
    // and the Rail has to stay where it was built.
    ward::rt::ManualClock clock;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(io.get_executor());
    // Number of the next event to flush; it runs on across flushes, so no number repeats within
    // one Rail.
    int next { 0 };

    Rail()
    {
        bus->outlet = std::make_shared<BatchOutlet>();
        // Retry every 10ms for at most 250ms, measured on the manual clock, so no real time passes
        // while a test waits out a full queue.
        bus->full_queue = FullQueuePolicy { 10ms, 250ms, &clock };
    }
    ~Rail()
    {
        // The forwarding tasks end before the context goes.
        unsubscribe_events(*bus, bus->forwarder.id.value_or(0));
        // Unsubscribing alone does not run anything on this thread; the poll lets the forwarding
        // task reach its end while the context still exists.
        io.poll();
    }
    void flush(int count)
    {
        flush_batch(*bus->outlet, numbered(next, count));
        next += count;
        // Runs whatever is ready and returns without blocking, so the forwarding task has handled
        // the batch, or is waiting on the clock, when flush returns.
        io.poll();
    }
    std::uint32_t subscribe(std::shared_ptr<FakeWindow> const& window)
    {
        auto id = subscribe_events(*bus, Channel { 7, window });
        io.poll();
        return id;
    }
    // Copies the numbers out under the outlet's own mutex. Only log events may be held, since
    // std::get throws for another kind.
    std::vector<int> held()
    {
        std::lock_guard lock { bus->outlet->held_mutex };
        std::vector<int> numbers;
        for (auto const& event : bus->outlet->held)
            numbers.push_back(std::stoi(std::get<kind::Log>(event.kind).message));
        return numbers;
    }
};

TEST(EventsSubscribe, ids_count_from_zero_and_the_held_events_arrive_first_as_one_batch)
{
    Rail rail;
    auto window = std::make_shared<FakeWindow>();
    // Five flushes of 60 make events 0 to 299, which is 44 more than the 256 that are kept, so the
    // first message starts at 44.
    for (int i = 0; i < 5; ++i)
        rail.flush(60);
    EXPECT_EQ(rail.subscribe(window), 0u);
    ASSERT_EQ(window->messages().size(), 1u);
    EXPECT_EQ(numbers_in(window->messages()[0]), range(300 - 256, 256)) << "the newest 256, oldest first";
    EXPECT_TRUE(rail.held().empty());
    rail.flush(2);
    ASSERT_EQ(window->messages().size(), 2u);
    EXPECT_EQ(numbers_in(window->messages()[1]), range(300, 2));

    auto quiet = std::make_shared<FakeWindow>();
    EXPECT_EQ(rail.subscribe(quiet), 1u);
    EXPECT_TRUE(quiet->messages().empty()) << "nothing held, so nothing is sent until the next flush";
}

TEST(EventsSubscribe, a_new_subscription_replaces_the_old_one_and_unsubscribe_stops_only_the_current)
{
    ward::rt::log::Capture log;
    Rail rail;
    auto first = std::make_shared<FakeWindow>();
    auto second = std::make_shared<FakeWindow>();
    auto old_id = rail.subscribe(first);
    // Event 0 goes to the first window; event 1, flushed after the replacement, must reach only
    // the second.
    rail.flush(1);
    auto new_id = rail.subscribe(second);
    rail.flush(1);
    EXPECT_EQ(first->messages().size(), 1u) << "the replaced channel gets nothing after the call returned";
    ASSERT_EQ(second->messages().size(), 1u);
    EXPECT_EQ(numbers_in(second->messages()[0]), range(1, 1));
    auto lines = log.events_for("hostwarden_lib::commands");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "replaced the previous events_subscribe forwarder");

    // The old id no longer names the current forwarder, so event 2 still reaches the second window
    // as its second message.
    unsubscribe_events(*rail.bus, old_id);
    rail.flush(1);
    EXPECT_EQ(second->messages().size(), 2u) << "a stale id changes nothing";

    unsubscribe_events(*rail.bus, new_id);
    // Lets the cancelled forwarder finish before the next flush; otherwise it could still count as
    // a receiver and the batch would not be held.
    rail.io.poll();
    rail.flush(3);
    unsubscribe_events(*rail.bus, new_id);
    EXPECT_EQ(second->messages().size(), 2u);
    EXPECT_EQ(rail.held(), range(3, 3)) << "with nobody subscribed the batches are held again";
    lines = log.events_for("hostwarden_lib::commands");
    ASSERT_EQ(lines.size(), 2u) << "a repeated unsubscribe writes nothing";
    EXPECT_EQ(lines[1].message, "events_subscribe forwarder unregistered");
    EXPECT_EQ(lines[1].field("subscription"), std::to_string(new_id));

    auto third = std::make_shared<FakeWindow>();
    rail.subscribe(third);
    ASSERT_EQ(third->messages().size(), 1u);
    EXPECT_EQ(numbers_in(third->messages()[0]), range(3, 3));
}

TEST(EventsSubscribe, held_events_that_could_not_be_sent_go_back_and_the_gone_channel_ends_its_task)
{
    ward::rt::log::Capture log;
    Rail rail;
    rail.flush(2);
    auto gone = std::make_shared<FakeWindow>();
    // Refuses a single send, the one carrying the held events 0 and 1, which must then return to
    // the outlet instead of being lost.
    gone->refuse({ ChannelSend::Gone });
    EXPECT_EQ(rail.subscribe(gone), 0u) << "the subscription is still made";
    EXPECT_EQ(rail.held(), range(0, 2));
    auto warned = log.events_for("hostwarden_lib::commands");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(warned[0].message, "the events channel was gone before the held startup notices could be sent");

    gone->go_away();
    rail.flush(1); // Reaches the forwarding task, which finds the channel gone and ends.
    // Event 2 was used up by the task that found the channel gone. Event 3 finds no receiver and
    // is held behind 0 and 1, hence the gap in the expected list.
    rail.flush(1);
    EXPECT_EQ(rail.bus->outlet->batches.receiver_count(), 0u);
    EXPECT_EQ(rail.held(), (std::vector<int> { 0, 1, 3 }));

    auto next = std::make_shared<FakeWindow>();
    EXPECT_EQ(rail.subscribe(next), 1u);
    ASSERT_EQ(next->messages().size(), 1u);
    EXPECT_EQ(numbers_in(next->messages()[0]), (std::vector<int> { 0, 1, 3 }));
}

TEST(EventsSubscribe, a_full_window_queue_is_waited_out_briefly_then_counts_as_missed_never_as_gone)
{
    Rail rail;
    auto window = std::make_shared<FakeWindow>();
    rail.subscribe(window);

    // The first try happens inside flush, the second after 10ms and the third after 20ms; only the
    // third finds room.
    window->refuse({ ChannelSend::Full, ChannelSend::Full });
    rail.flush(1);
    EXPECT_TRUE(window->messages().empty());
    for (int i = 0; i < 2; ++i) {
        rail.clock.advance(10ms);
        rail.io.poll();
    }
    ASSERT_EQ(window->messages().size(), 1u) << "room came within the wait";
    EXPECT_EQ(window->missed(), 0u);

    // Full for the whole budget: 25 refused tries, then the last one counts in the window's lag notice.
    for (int i = 0; i < 26; ++i)
        window->refuse({ ChannelSend::Full });
    rail.flush(1);
    for (int i = 0; i < 25; ++i) {
        rail.clock.advance(10ms);
        rail.io.poll();
    }
    EXPECT_EQ(window->missed(), 1u);
    rail.flush(1);
    ASSERT_EQ(window->messages().size(), 2u) << "the forwarding task goes on after a missed batch";
    // Event 1 was the missed batch, so the message after event 0 carries event 2.
    EXPECT_EQ(numbers_in(window->messages()[1]), range(2, 1));
}

TEST(EventsCommands, a_malformed_argument_fails_the_call_and_uses_no_id)
{
    Rail rail;
    auto state = std::make_shared<hostwarden::commands::StateMap>();
    state->manage(rail.bus);
    auto window = std::make_shared<FakeWindow>();
    auto bodies = hostwarden::commands::event_bodies();
    // Looks a command up by name and runs its body directly. The name must be in the table,
    // because the lookup result is used without a check. Nothing polls the io_context in this
    // test, so each answer has to come from the call itself.
    auto call = [&](std::string_view name, nlohmann::json args, std::shared_ptr<hostwarden::commands::StateMap> map) {
        auto body = std::find_if(bodies.begin(), bodies.end(), [&](auto const& b) { return b.name == name; });
        hostwarden::commands::Invocation invocation { std::string { name }, std::move(args), window, map };
        return body->in_place(invocation);
    };
    struct Case {
        std::string_view command;
        nlohmann::json args;
        std::string_view failure;
    };
    Case const cases[] = {
        { "events_subscribe", { { "channel", "nope" } }, "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format" },
        { "events_subscribe", nlohmann::json::object(), "invalid args `channel` for command `events_subscribe`: command events_subscribe missing required key channel" },
        { "events_unsubscribe", { { "subscription", -1 } }, "invalid args `subscription` for command `events_unsubscribe`: invalid value: integer `-1`, expected u32" },
    };
    for (auto const& c : cases) {
        auto answer = call(c.command, c.args, state);
        ASSERT_FALSE(answer) << c.failure;
        EXPECT_EQ(answer.error(), c.failure);
    }
    // The argument is well formed here and the state map is empty, so the failure comes from the
    // bus that was not managed.
    auto unmanaged = call("events_subscribe", { { "channel", "__CHANNEL__:3" } }, std::make_shared<hostwarden::commands::StateMap>());
    ASSERT_FALSE(unmanaged);
    EXPECT_NE(unmanaged.error().text.find("`bus`"), std::string::npos);

    auto made = call("events_subscribe", { { "channel", "__CHANNEL__:3" } }, state);
    ASSERT_TRUE(made);
    // Ids start at zero, so a zero here shows that none of the failed calls above took one.
    EXPECT_EQ(*made->value(), 0) << "the failed calls used up no id";
    auto stopped = call("events_unsubscribe", { { "subscription", 0u } }, state);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->value()->is_null());
}

} // namespace subscription_test

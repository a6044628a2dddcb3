/*
 * Checks when batch_ui_events lets a batch go and where the batch ends up. A batch leaves when it
 * reaches 64 events, when 100 ms have passed since it began, or when the queue closes; it goes to
 * the broadcast if someone is subscribed and into the outlet's held list otherwise. Everything
 * runs on the test's own thread against a clock moved by hand, so the edges can be tested to the
 * millisecond without sleeping.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hostwarden/events/batcher.h>

namespace batcher_test {

using namespace hostwarden::events;
using namespace std::chrono_literals;

ward::core::InstanceId const instance = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

// The number travels as the log message, so number_of can read it back and reveal a lost, repeated
// or reordered event.
UiEvent numbered(int n) { return build_ui_event(instance, kind::Log { std::to_string(n) }, 1.0); }
int number_of(UiEvent const& event) { return std::stoi(std::get<kind::Log>(event.kind).message); }

// The batcher on one thread, a manual clock, and a subscriber's receiver: the test pushes events, moves time
// and runs what is ready, then reads the batches the subscriber got.
struct Rail {
    boost::asio::io_context io;
    ward::rt::ManualClock clock;
    std::shared_ptr<BatchOutlet> outlet = std::make_shared<BatchOutlet>();
    // Optional so that a test can destroy the only sender, which is how the queue gets closed.
    std::optional<ward::rt::MailboxSender<UiEvent>> queue;
    // Stays empty when the rail is built unsubscribed; batches() dereferences it and must not be
    // called then.
    std::optional<ward::rt::BroadcastReceiver<Batch>> subscriber;
    int next { 0 };
    bool ended { false };

    explicit Rail(bool subscribed = true)
    {
        auto [sender, receiver] = ward::rt::make_mailbox<UiEvent>(event_queue_capacity);
        queue.emplace(std::move(sender));
        // Subscribing comes before the batcher starts, so no early batch can land in the held list
        // instead.
        if (subscribed)
            subscriber.emplace(outlet->batches.subscribe());
        boost::asio::co_spawn(io, batch_ui_events(std::move(receiver), outlet, BatchPolicy { 64, 100ms, &clock }),
                              [this](std::exception_ptr) { ended = true; });
        // Lets the batcher run up to its first wait before anything is pushed.
        io.poll();
    }
    void push(int count)
    {
        // A failed ASSERT here returns from push only; the calling test carries on.
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(queue->try_send(numbered(next++)), ward::rt::SendStatus::Sent);
        io.poll();
    }
    void advance(std::chrono::milliseconds by)
    {
        clock.advance(by);
        io.poll();
    }
    // The sizes of the batches received so far, checking that the events keep their order.
    std::vector<std::size_t> batches()
    {
        std::vector<std::size_t> sizes;
        while (auto item = subscriber->try_recv()) {
            auto const& batch = std::get<Batch>(*item);
            // The expected number carries over from one call to the next, so order is checked
            // across batches as well as inside them.
            for (std::size_t i = 0; i < batch->size(); ++i)
                EXPECT_EQ(number_of((*batch)[i]), received++);
            sizes.push_back(batch->size());
        }
        return sizes;
    }
    int received { 0 };
};

TEST(Batcher, sixty_four_waiting_events_leave_at_once_and_the_sixty_fifth_starts_a_new_batch)
{
    Rail rail;
    // Events 0 to 63 fill a batch and leave with no time passing. Event 64 opens the next one,
    // which is still waiting at 99 ms and leaves at 100 ms.
    rail.push(65);
    rail.io.poll();
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 64 }));
    rail.advance(99ms);
    EXPECT_TRUE(rail.batches().empty());
    rail.advance(1ms);
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 1 }));
}

TEST(Batcher, a_single_event_leaves_alone_when_its_window_ends)
{
    Rail rail;
    rail.push(1);
    rail.io.poll();
    // The window opened with the first event: 60 + 39 = 99 ms is too early, and one more
    // millisecond completes it.
    rail.advance(60ms);
    rail.push(1); // Within the window: joins the batch, does not restart the window.
    rail.io.poll();
    rail.advance(39ms);
    EXPECT_TRUE(rail.batches().empty());
    rail.advance(1ms);
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 2 }));
    rail.advance(10s);
    EXPECT_TRUE(rail.batches().empty()) << "no timer runs and no empty batch leaves while the queue is idle";
}

TEST(Batcher, events_already_waiting_fill_the_batch_past_its_window)
{
    Rail rail;
    rail.push(1);
    rail.io.poll();
    // The window has passed, but events wait: they go before the timer, up to the limit.
    rail.clock.advance(150ms);
    rail.push(70);
    rail.io.poll();
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 64 }));
    // 1 + 70 = 71 events were waiting, so 7 remain after the full batch and leave when their own
    // window ends.
    rail.advance(100ms);
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 7 }));
}

TEST(Batcher, without_a_subscriber_the_newest_256_events_are_held_in_order)
{
    Rail rail { false };
    // Each round of 60 stays under the limit of 64 and leaves by the timer. Of the 300 events the
    // oldest 44 are pushed out, leaving numbers 44 to 299.
    for (int i = 0; i < 5; ++i) {
        rail.push(60);
        rail.advance(100ms);
    }
    EXPECT_EQ(rail.outlet->batches.receiver_count(), 0u);
    std::lock_guard held { rail.outlet->held_mutex };
    ASSERT_EQ(rail.outlet->held.size(), held_event_limit);
    for (std::size_t i = 0; i < held_event_limit; ++i)
        EXPECT_EQ(number_of(rail.outlet->held[i]), static_cast<int>(300 - held_event_limit + i));
}

TEST(Batcher, closing_the_queue_flushes_the_batch_being_collected_and_ends)
{
    Rail rail;
    rail.push(3);
    rail.io.poll();
    EXPECT_FALSE(rail.ended);
    // The clock is not moved after this, so the three events can leave only because the queue
    // closed.
    rail.queue.reset();
    rail.io.poll();
    EXPECT_EQ(rail.batches(), (std::vector<std::size_t> { 3 }));
    EXPECT_TRUE(rail.ended);
}

TEST(Batcher, a_flush_is_held_or_sent_never_both)
{
    BatchOutlet outlet;
    flush_batch(outlet, { numbered(0), numbered(1) });
    // Subscribing by itself neither empties the held list nor replays it: events 0 and 1 stay
    // there, and the receiver gets just the later flush.
    auto receiver = outlet.batches.subscribe();
    flush_batch(outlet, { numbered(2) });
    {
        std::lock_guard held { outlet.held_mutex };
        ASSERT_EQ(outlet.held.size(), 2u);
        EXPECT_EQ(number_of(outlet.held.back()), 1);
    }
    auto item = receiver.try_recv();
    ASSERT_TRUE(item);
    auto const& batch = std::get<Batch>(*item);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(number_of(batch->front()), 2);
    EXPECT_FALSE(receiver.try_recv());
}

} // namespace batcher_test

/*
 * Exercises the mailbox, latest-value and broadcast channels, the first-ready wait, the blocking
 * pool and the wakeup on an io_context that each test owns. A test body passes a coroutine to
 * run(), which turns the context on the test thread until the result is ready. Senders or
 * receivers are destroyed partway through several tests, because the other end learns of the
 * closing only by a later send or receive.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/broadcast.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>

using namespace ward::rt;
using namespace std::chrono_literals;

namespace {

template<typename T>
T run(asio::io_context& io, asio::awaitable<T> task)
{
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // A previous run() on this context may have left it stopped. Without the restart, run_for
    // would return at once and the loop below would spin forever.
    io.restart();
    while (future.wait_for(0s) != std::future_status::ready)
        io.run_for(10ms);
    return future.get();
}

asio::awaitable<std::vector<int>> drain(MailboxReceiver<int> receiver)
{
    std::vector<int> seen;
    // The loop ends on an empty optional, not on a falsy value, so a 0 in the mailbox would still
    // be collected.
    while (auto value = co_await receiver.recv())
        seen.push_back(*value);
    co_return seen;
}

// The coroutine owns its sender, so the mailbox stays open through the 5 ms wait and closes only
// when the sender is destroyed afterwards.
asio::awaitable<void> send_later(MailboxSender<int> sender, int value)
{
    asio::steady_timer timer { co_await asio::this_coro::executor, 5ms };
    co_await timer.async_wait(asio::use_awaitable);
    co_await sender.send(value);
}

// The receivers are taken by reference and must outlive the wait. The result is the position of
// the winner: 0 for high, 1 for low, 2 for the deadline.
asio::awaitable<std::optional<std::size_t>> wait_first(MailboxReceiver<int>& high, MailboxReceiver<int>& low, Deadline deadline)
{
    co_return co_await first_ready(high, low, deadline);
}

} // namespace

TEST(Mailbox, is_bounded_and_delivers_buffered_values_after_the_last_sender_is_gone)
{
    asio::io_context io;
    auto [sender, receiver] = make_mailbox<int>(2);
    EXPECT_EQ(sender.try_send(1), SendStatus::Sent);
    EXPECT_EQ(sender.try_send(2), SendStatus::Sent);
    // With a capacity of 2 the third value is refused, not queued, which is why 3 is missing from
    // the drained list.
    EXPECT_EQ(sender.try_send(3), SendStatus::Full);
    auto copy = sender;
    asio::co_spawn(io, send_later(std::move(copy), 4), asio::detached);
    { auto dropped = std::move(sender); }
    auto seen = run(io, drain(std::move(receiver)));
    EXPECT_EQ(seen, (std::vector<int> { 1, 2, 4 }));
}

TEST(Mailbox, senders_learn_when_the_receiver_is_gone)
{
    auto [sender, receiver] = make_mailbox<int>(1);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(sender.try_send(1), SendStatus::Closed);
    EXPECT_TRUE(sender.is_closed());
}

TEST(FirstReady, the_earlier_source_wins_and_a_deadline_ends_the_wait)
{
    asio::io_context io;
    auto [high_tx, high] = make_mailbox<int>(4);
    auto [low_tx, low] = make_mailbox<int>(4);
    low_tx.try_send(1);
    high_tx.try_send(2);
    // Both mailboxes hold a value and low was filled first, so index 0 shows that argument order
    // decides, not arrival.
    EXPECT_EQ(run(io, wait_first(high, low, Deadline::in(1s))), 0u);
    high.try_recv();
    EXPECT_EQ(run(io, wait_first(high, low, Deadline::in(1s))), 1u);
    low.try_recv();
    EXPECT_EQ(run(io, wait_first(high, low, Deadline::in(1ms))), 2u);
}

TEST(Latest, receivers_see_the_newest_version_and_learn_when_the_sender_is_gone)
{
    asio::io_context io;
    auto sender = std::make_unique<LatestSender<int>>(0);
    auto receiver = sender->subscribe();
    EXPECT_FALSE(receiver.has_changed());
    sender->set(1);
    sender->set(2);
    EXPECT_EQ(run(io, receiver.changed()), std::optional<int> { 2 }) << "intermediate values collapse";
    EXPECT_EQ(sender->version(), 2u);
    sender.reset();
    EXPECT_EQ(run(io, receiver.changed()), std::nullopt);
}

TEST(Broadcast, a_slow_receiver_learns_how_many_values_it_missed)
{
    asio::io_context io;
    auto sender = std::make_unique<BroadcastSender<int>>(2);
    auto receiver = sender->subscribe();
    for (int i = 1; i <= 5; ++i)
        sender->send(i);
    auto first = run(io, receiver.recv());
    // Capacity 2 keeps only 4 and 5 of the five values, so 1 to 3 count as missed. The gap is
    // reported before the kept values are delivered.
    ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    EXPECT_EQ(std::get<Lagged>(first).missed, 3u);
    EXPECT_EQ(std::get<int>(run(io, receiver.recv())), 4);
    EXPECT_EQ(std::get<int>(run(io, receiver.recv())), 5);
    sender.reset();
    EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(run(io, receiver.recv())));
}

TEST(BlockingPool, runs_work_off_the_runtime_and_resumes_on_it)
{
    asio::io_context io;
    auto caller = std::this_thread::get_id();
    auto worker = run(io, on_blocking_pool([] { return std::this_thread::get_id(); }));
    EXPECT_TRUE(worker != caller); // NB: printing a thread id does not link in C++23 mode on g++ 12.
}

namespace {

asio::awaitable<bool> wake_survives_a_cancelled_wait()
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<Wakeup>(executor);
    asio::steady_timer quick { executor, 1ms };
    co_await (wakeup->wait() || quick.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Nobody is waiting at this point, since the 1 ms timer ended the first wait. The wake has to
    // be remembered for the next one.
    wakeup->wake();
    asio::steady_timer guard { executor, 2s };
    auto first = co_await (wakeup->wait() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the wakeup; a lost wake would let the 2 s guard win with index 1.
    co_return first.index() == 0;
}

} // namespace

TEST(Wakeup, a_wake_after_a_cancelled_wait_is_not_lost)
{
    asio::io_context io;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(run(io, wake_survives_a_cancelled_wait()));
}

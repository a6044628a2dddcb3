/*
 * Checks an AsyncMutex for its hand-over order, a cancelled wait and a dismissed guard. The tests
 * with waiters take the mutex first, queue coroutines that note their number, and run the
 * io_context by hand on the test's own thread, which fixes what has happened at each check.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <ward/rt/async_mutex.h>

namespace asio = boost::asio;
using ward::rt::AsyncMutex;

namespace {

// Takes the mutex, notes who got it, and lets it go at once.
asio::awaitable<bool> take_and_note(AsyncMutex& mutex, std::vector<int>& order, int who)
{
    if (!co_await mutex.lock())
        co_return false;
    // lock() only reports that the mutex is held; the adopted guard is what releases it when the
    // coroutine ends.
    auto guard = mutex.adopt();
    order.push_back(who);
    co_return true;
}

} // namespace

TEST(AsyncMutex, waiters_get_the_mutex_in_the_order_they_asked)
{
    asio::io_context io;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock());

    std::vector<int> order;
    for (int who : { 1, 2, 3 })
        asio::co_spawn(io, take_and_note(mutex, order, who), asio::detached);
    io.run_one();
    // Runs what is ready without blocking, so the check below sees the coroutines at their wait.
    io.poll();
    EXPECT_TRUE(order.empty()) << "a waiter got a held mutex";

    held.reset();
    // A context that ran out of work stays stopped, and run() would then return at once.
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, a_cancelled_wait_answers_false_and_the_next_waiter_still_gets_the_mutex)
{
    asio::io_context io;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    std::vector<int> order;
    asio::cancellation_signal give_up;
    // Empty until the first coroutine ends, which tells "not finished" from "answered false".
    std::optional<bool> first_granted;
    asio::co_spawn(io, take_and_note(mutex, order, 1),
        asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr, bool granted) { first_granted = granted; }));
    asio::co_spawn(io, take_and_note(mutex, order, 2), asio::detached);
    io.poll();

    // Terminal is the cancellation type that a coroutine started by co_spawn reacts to by default.
    give_up.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(first_granted.has_value());
    EXPECT_FALSE(*first_granted);
    EXPECT_TRUE(mutex.is_locked()) << "a cancelled waiter must not unlock a mutex it never held";

    held.reset();
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int> { 2 }));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, a_dismissed_guard_keeps_the_mutex_until_it_is_adopted_and_released)
{
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    // Gives up the guard's duty to unlock, so destroying it on the next line leaves the mutex
    // locked.
    guard->dismiss();
    guard.reset();
    EXPECT_TRUE(mutex.is_locked());
    {
        // Takes over the lock already held; the end of this block releases it.
        auto adopted = mutex.adopt();
    }
    EXPECT_FALSE(mutex.is_locked());
}

/*
 * Checks timed waits against a clock that moves only when the test advances it, so durations such
 * as 30 s cost no real time. Each waiting test spawns a coroutine, runs the context until the
 * clock reports a waiter, and only then advances. Advancing earlier would move time before the
 * wait had begun, and the deadline would no longer fall where the test expects it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/clock.h>

using namespace ward::rt;
using namespace std::chrono_literals;

namespace {

// Runs the context until the clock has `count` waiters, so a test advances time only once the code waits.
void run_until_waiting(asio::io_context& io, ManualClock const& clock, std::size_t count)
{
    io.restart();
    // The code under test must really reach a clock wait; if it finishes without one, the count is
    // never met and this loop does not end.
    while (clock.waiters() < count)
        io.run_one();
}

asio::awaitable<std::optional<std::size_t>> wait_mail_or(MailboxReceiver<int>& mail, Deadline deadline)
{
    co_return co_await first_ready(mail, deadline);
}

// Both clock and done are references to the test's locals, which have to outlive the spawned
// coroutine.
asio::awaitable<void> sleep_then_mark(ManualClock& clock, std::chrono::milliseconds duration, bool& done)
{
    co_await clock.wait_for(duration);
    done = true;
}

} // namespace

TEST(ManualClock, a_wait_ends_only_when_time_reaches_it)
{
    asio::io_context io;
    ManualClock clock;
    bool done = false;
    auto finished = asio::co_spawn(io, sleep_then_mark(clock, 100ms, done), asio::use_future);
    run_until_waiting(io, clock, 1);
    clock.advance(99ms);
    // Polling runs whatever is ready without blocking, so a wait wrongly released at 99 of 100 ms
    // would set done before the check.
    io.poll();
    EXPECT_FALSE(done);
    clock.advance(1ms);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(clock.waiters(), 0u);
    finished.get();
}

TEST(ManualClock, steady_and_calendar_time_move_together_and_the_calendar_can_jump_alone)
{
    ManualClock clock;
    auto steady = clock.now();
    auto calendar = clock.system_now();
    clock.advance(5s);
    EXPECT_EQ(clock.now() - steady, 5s);
    EXPECT_EQ(clock.system_now() - calendar, 5s);
    // Only the calendar goes back, to one hour before its starting value; the steady reading keeps
    // the 5 s it gained.
    clock.set_system_time(calendar - 1h);
    EXPECT_EQ(clock.now() - steady, 5s);
    EXPECT_EQ(clock.system_now(), calendar - 1h);
}

TEST(FirstReady, a_deadline_on_a_manual_clock_fires_when_the_clock_is_advanced_past_it)
{
    asio::io_context io;
    ManualClock clock;
    auto [sender, mail] = make_mailbox<int>(1);
    auto winner = asio::co_spawn(io, wait_mail_or(mail, Deadline::in(clock, 30s)), asio::use_future);
    run_until_waiting(io, clock, 1);
    clock.advance(29s);
    io.poll();
    EXPECT_EQ(winner.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    io.run();
    // Mail is source 0, so 1 names the deadline, reached at 29 s + 1 s.
    EXPECT_EQ(winner.get(), std::optional<std::size_t> { 1 });
}

TEST(FirstReady, mail_that_arrives_before_the_deadline_wins_and_leaves_no_waiter_behind)
{
    asio::io_context io;
    ManualClock clock;
    auto [sender, mail] = make_mailbox<int>(1);
    auto winner = asio::co_spawn(io, wait_mail_or(mail, Deadline::in(clock, 30s)), asio::use_future);
    run_until_waiting(io, clock, 1);
    EXPECT_EQ(sender.try_send(7), SendStatus::Sent);
    io.run();
    EXPECT_EQ(winner.get(), std::optional<std::size_t> { 0 });
    EXPECT_EQ(clock.waiters(), 0u) << "the losing clock wait was cancelled";
}

TEST(WallClock, unix_milliseconds_read_zero_before_1970)
{
    // Five milliseconds before the epoch must give 0, as a negative count converted to unsigned
    // would become a huge value.
    ward::rt::ManualClock clock { ward::rt::Clock::SystemTime { std::chrono::milliseconds { -5 } } };
    EXPECT_EQ(ward::rt::wall_clock_unix_ms(clock), 0u);
    clock.set_system_time(ward::rt::Clock::SystemTime { std::chrono::milliseconds { 1234 } });
    EXPECT_EQ(ward::rt::wall_clock_unix_ms(clock), 1234u);
}

/*
 * Drives TaskScope and Runtime with small coroutines that fail, wait for an hour or do blocking
 * work. Most tests own an io_context and step it by hand on the test thread: poll brings the tasks
 * to their timers, a cancel is requested, and a further poll or run delivers it. No timer is
 * waited out, because cancellation ends each wait. The last test uses Runtime's own executor and
 * blocking pool instead.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/rt/task_scope.h>

using namespace ward::rt;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> throw_soon()
{
    // Goes through the executor's queue once, so the exception comes from a resumed coroutine and
    // not from its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("the disk went away");
}

// Waits for an hour unless cancelled; records whether it saw the cancellation.
asio::awaitable<void> wait_long(bool& cancelled)
{
    asio::steady_timer timer { co_await asio::this_coro::executor, 1h };
    // as_tuple hands the error back as a value instead of throwing it, so the next line still runs
    // after a cancellation. The flag is held by reference and must outlive the coroutine.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = ec == asio::error::operation_aborted;
}

// Waits for an hour the way most tasks do, letting the cancellation escape as Asio's exception.
asio::awaitable<void> wait_long_throwing()
{
    asio::steady_timer timer { co_await asio::this_coro::executor, 1h };
    // Without as_tuple an aborted wait throws a system_error holding operation_aborted, which
    // leaves this coroutine unhandled.
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> join_scope(TaskScope& scope) { co_await scope.join(); }

asio::awaitable<int> slow_blocking_sum()
{
    co_return co_await on_blocking_pool([] {
        std::this_thread::sleep_for(20ms); // Blocking work the runtime must wait for, not a timing wait.
        return 42;
    });
}

asio::awaitable<void> store_sum(int& into) { into = co_await slow_blocking_sum(); }

} // namespace

TEST(TaskScope, an_exception_that_escapes_a_task_is_logged_with_the_scope_and_task)
{
    log::Capture capture;
    asio::io_context io;
    TaskScope scope { io.get_executor(), "bridge" };
    scope.spawn(throw_soon(), "http session");
    // Returns once no work is left. An exception passed on to the io_context would come out of
    // this call and fail the test before the log is looked at.
    io.run();
    EXPECT_EQ(scope.active(), 0u);
    auto events = capture.events_for("ward_rt::task_scope");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].field("scope"), "bridge");
    EXPECT_EQ(events[0].field("task"), "http session");
    EXPECT_EQ(events[0].field("error"), "the disk went away");
}

TEST(TaskScope, cancel_reaches_every_task_and_join_completes_after_the_last_one)
{
    asio::io_context io;
    TaskScope scope { io.get_executor(), "pumps" };
    bool first = false;
    bool second = false;
    scope.spawn(wait_long(first), "first");
    scope.spawn_on(io.get_executor(), wait_long(second), "second");
    // Runs what is ready without waiting, so both coroutines are suspended on their timers before
    // the cancel.
    io.poll();
    EXPECT_EQ(scope.active(), 2u);
    auto joined = asio::co_spawn(io, join_scope(scope), asio::use_future);
    scope.cancel();
    io.run();
    // Must follow io.run: this thread is the only one that runs the io_context, so waiting on the
    // future earlier would block forever. It also rethrows anything join threw.
    joined.get();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(scope.wait_idle(0ms));
}

TEST(TaskScope, a_task_cancelled_alone_ends_while_the_rest_of_the_scope_runs)
{
    asio::io_context io;
    TaskScope scope { io.get_executor(), "pump" };
    bool poll_cancelled = false;
    bool batcher_cancelled = false;
    auto poll = scope.spawn(wait_long(poll_cancelled), "poll task");
    auto batcher = scope.spawn(wait_long(batcher_cancelled), "batcher");
    io.poll();
    poll.cancel();
    // poll delivers the aborted wait and returns. run would stay here for the batcher's hour,
    // since that timer is still pending.
    io.poll();
    EXPECT_TRUE(poll.finished());
    EXPECT_TRUE(poll_cancelled);
    EXPECT_FALSE(batcher.finished());
    EXPECT_EQ(scope.active(), 1u) << "the other task still runs";
    poll.cancel(); // Once more after its end: nothing to reach, and no use of what the task left behind.
    io.poll();
    EXPECT_FALSE(batcher_cancelled);
    scope.cancel();
    io.run();
    EXPECT_TRUE(batcher.finished());
    EXPECT_TRUE(batcher_cancelled);
    EXPECT_FALSE(TaskScope::Task {}.finished()) << "an empty handle names no task";
}

TEST(TaskScope, a_task_that_ends_on_its_cancellation_is_no_error)
{
    log::Capture capture;
    asio::io_context io;
    TaskScope scope { io.get_executor(), "updater" };
    scope.spawn(wait_long_throwing(), "app update check loop");
    // The failing task is the control: without it, an empty error list could also mean that
    // nothing is logged at all.
    scope.spawn(throw_soon(), "http session");
    // After this poll one task has already thrown and the other is waiting, so the cancel below
    // meets only the waiting one.
    io.poll();
    scope.cancel();
    io.run();
    EXPECT_EQ(scope.active(), 0u);
    std::vector<std::string> errors;
    for (auto const& event : capture.events_for("ward_rt::task_scope"))
        if (event.level == log::Level::Error)
            errors.push_back(std::string { event.field("task") });
    EXPECT_EQ(errors, std::vector<std::string> { "http session" }) << "only the task that failed is an error";
}

TEST(TaskScope, a_task_may_outlive_its_scope)
{
    asio::io_context io;
    // Declared outside the block because the coroutine writes to it during io.run, after the scope
    // is gone.
    bool cancelled = false;
    {
        TaskScope scope { io.get_executor(), "short-lived" };
        scope.spawn(wait_long(cancelled), "waiter");
        io.poll();
    }
    io.run();
    EXPECT_TRUE(cancelled) << "the scope's end cancels what it still runs";
}

TEST(Runtime, stop_lets_queued_and_blocking_work_finish_and_owns_the_pool)
{
    int sum = 0;
    {
        Runtime runtime { 2 };
        EXPECT_EQ(&blocking_pool(), &runtime.blocking());
        TaskScope scope { runtime.executor(), "test" };
        scope.spawn(store_sum(sum), "sum");
        // Called while the task may still be queued or asleep in the pool. The sum can be 42 only
        // if the pool's result made it back into the coroutine before the block ended.
        runtime.stop();
    }
    EXPECT_EQ(sum, 42) << "stop waited for the coroutine and the blocking work it awaited";
}

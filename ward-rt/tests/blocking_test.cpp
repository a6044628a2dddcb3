#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <thread>
#include <ward/rt/blocking.h>

using namespace ward::rt;

namespace {

// Blocking work that runs until it is told to stop, and says whether it was.
struct UntilCancelled {
    std::shared_ptr<std::atomic<bool>> started;
    std::string operator()(std::atomic<bool> const& cancel) const
    {
        started->store(true);
        while (!cancel.load())
            std::this_thread::yield();
        return "stopped";
    }
};

asio::awaitable<std::string> run_until_cancelled(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<std::atomic<bool>> started)
{
    // NB: named first: g++ 12 destroys a braced temporary built inside the co_await expression twice.
    UntilCancelled work { std::move(started) };
    co_return co_await on_blocking_pool_cancellable<std::string>(std::move(cancel), std::move(work));
}

} // namespace

TEST(BlockingPool, cancelling_the_awaiting_side_sets_the_flag_and_the_work_result_still_arrives)
{
    asio::io_context io;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    asio::cancellation_signal give_up;
    std::optional<std::string> result;
    asio::co_spawn(io, run_until_cancelled(cancel, started),
        asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr, std::string value) { result = std::move(value); }));
    io.poll(); // Runs up to the hand-over, which connects the cancellation slot.
    while (!started->load())
        std::this_thread::yield();
    EXPECT_FALSE(cancel->load());

    // NB: co_spawn hands a cancellation to the coroutine through its executor, so it lands once the context runs.
    give_up.emit(asio::cancellation_type::terminal);
    auto guard = asio::make_work_guard(io);
    while (!result) {
        io.restart();
        io.run_one();
    }
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(*result, "stopped");
}

namespace {

// Blocking work that fails by throwing, as library code does despite the rule.
struct Throws {
    int operator()() const { throw std::runtime_error("disk on fire"); }
};
struct ThrowsWithoutResult {
    void operator()() const { throw std::runtime_error("disk on fire"); }
};

asio::awaitable<ErrorOr<int>> or_error_of_throwing() { co_return co_await on_blocking_pool_or_error(Throws {}); }
asio::awaitable<ErrorOr<void>> or_error_of_throwing_void() { co_return co_await on_blocking_pool_or_error(ThrowsWithoutResult {}); }
asio::awaitable<ErrorOr<int>> or_error_of_answering()
{
    auto answer = [] { return 42; };
    co_return co_await on_blocking_pool_or_error(std::move(answer));
}
asio::awaitable<int> plain_of_throwing() { co_return co_await on_blocking_pool(Throws {}); }

/// Runs the coroutine on a context of its own until it completes; the outcome, or what escaped it.
template<typename T>
std::pair<std::optional<T>, std::exception_ptr> run_to_end(asio::awaitable<T> task)
{
    asio::io_context io;
    std::optional<T> value;
    std::exception_ptr escaped;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T result) {
        escaped = failure;
        if (!failure)
            value.emplace(std::move(result));
        done = true;
    });
    auto guard = asio::make_work_guard(io);
    while (!done) {
        io.restart();
        io.run_one();
    }
    return { std::move(value), escaped };
}

} // namespace

TEST(BlockingPool, work_that_throws_resumes_its_caller_with_an_error_value)
{
    auto [thrown, escaped] = run_to_end(or_error_of_throwing());
    EXPECT_FALSE(escaped) << "nothing escapes the or-error form";
    ASSERT_TRUE(thrown);
    ASSERT_FALSE(thrown->has_value());
    EXPECT_EQ(thrown->error().message, "the blocking job ended with an exception before it finished: disk on fire");

    auto [thrown_void, escaped_void] = run_to_end(or_error_of_throwing_void());
    EXPECT_FALSE(escaped_void);
    ASSERT_TRUE(thrown_void);
    EXPECT_FALSE(thrown_void->has_value());

    auto [answered, escaped_answer] = run_to_end(or_error_of_answering());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->value_or(0), 42);
}

TEST(BlockingPool, work_that_throws_under_the_plain_form_resumes_its_caller_with_the_exception)
{
    auto [value, escaped] = run_to_end(plain_of_throwing());
    EXPECT_FALSE(value);
    ASSERT_TRUE(escaped) << "the caller resumed and its task's owner sees what was thrown";
    EXPECT_EQ(exception_text(escaped), "disk on fire");
}

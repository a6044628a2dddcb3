#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>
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

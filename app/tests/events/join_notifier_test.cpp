/*
 * Exercises the worker that turns queued join notices into webhook-style deliveries, and the
 * helper that chooses among several ready sources. Notices pass from a bounded queue to a limited
 * number of deliveries running side by side; scripted answers decide whether a delivery succeeds,
 * fails, throws or hangs until released. Tests alternate between queuing joins and settling the
 * io_context, because on a single thread the worker makes progress only while it is being polled.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hostwarden/events/join_notifier.h>
#include <stdexcept>
#include <ward/rt/log.h>
#include <ward/testing/scripted_answer.h>

namespace hostwarden::events {
namespace {

using ward::core::CoreError;
using ward::core::CoreErrorOr;

/// A notifier whose every delivery answers from its script, or throws when asked to.
class ScriptedNotifier final : public ward::core::Notifier {
public:
    // Deliveries succeed unless a test changes the default or pushes an answer that hangs until
    // its Release is used.
    ward::testing::Script<CoreErrorOr<void>> answers { CoreErrorOr<void> {} };
    std::vector<std::string> delivered;
    bool throws { false };

    boost::asio::awaitable<CoreErrorOr<void>> notify(ward::core::Notification notification) override
    {
        // Recorded before the throw or the wait, so this counts deliveries that were begun, not
        // those that succeeded.
        delivered.push_back(notification.text());
        if (throws)
            throw std::runtime_error("the webhook library blew up");
        co_return co_await ward::testing::answer_or_cancelled(answers);
    }
};

/// The worker on a single-threaded io_context; `settle` runs it until nothing is left to do now.
struct JoinBench {
    boost::asio::io_context io;
    // Without outstanding work, poll would mark the context as stopped and later polls would run
    // nothing until a restart.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard { io.get_executor() };
    std::shared_ptr<ScriptedNotifier> notifier = std::make_shared<ScriptedNotifier>();
    std::optional<JoinQueueSender> queue;
    std::shared_ptr<ward::rt::TaskScope> deliveries = std::make_shared<ward::rt::TaskScope>(io.get_executor(), "join deliveries");
    bool ended { false };

    void start()
    {
        auto [sender, receiver] = make_join_queue();
        queue.emplace(std::move(sender));
        // The picker names the last source each time, which replaces the random choice and makes
        // runs repeatable.
        boost::asio::co_spawn(io, run_join_notifier(notifier, std::move(receiver), deliveries, [](std::size_t count) { return count - 1; }),
            [this](std::exception_ptr) { ended = true; });
        settle();
    }
    void settle()
    {
        // Repeats until a pass runs no handler at all.
        while (io.poll() > 0) {
        }
    }
    void join(std::string player) { queue_join_notice(*queue, player_joined_notice(ward::core::InstanceId {}, "World", std::move(player))); }
};

TEST(JoinNotifier, eight_run_thirty_two_wait_and_further_joins_are_dropped_at_the_sender)
{
    ward::rt::log::Capture log;
    JoinBench bench;
    std::vector<ward::testing::Release> stuck;
    // More hanging answers than the 45 joins, so no delivery falls through to the default and
    // finishes early.
    for (int i = 0; i < 50; ++i)
        stuck.push_back(bench.notifier->answers.push_hang(CoreErrorOr<void> {}));
    bench.start();
    for (int i = 0; i < 45; ++i) {
        bench.join("p" + std::to_string(i));
        // Settling after each join lets the worker move it into a free slot. Without that, all 45
        // would meet the queue alone and 13 would be dropped instead of 5.
        bench.settle();
    }
    EXPECT_EQ(bench.notifier->answers.hanging(), join_delivery_limit);
    EXPECT_EQ(bench.queue->size(), join_queue_capacity);
    std::size_t dropped = 0;
    // Adds one for each matching message, since the comparison yields a bool. The expected count
    // is 45 - 8 - 32 = 5.
    for (auto const& event : log.events_for("hostwarden_lib::events::pump"))
        dropped += event.message == "join notification queue is full; dropping notification rather than accumulating tasks";
    EXPECT_EQ(dropped, 45u - join_delivery_limit - join_queue_capacity);

    // One delivery ends: one waiting notice moves up, and nothing else changes.
    stuck[0].release();
    bench.settle();
    EXPECT_EQ(bench.notifier->answers.hanging(), join_delivery_limit);
    EXPECT_EQ(bench.queue->size(), join_queue_capacity - 1);

    // Answers released ahead of time let the waiting notices through as soon as they start. The
    // loop also releases the first one again and some that no delivery took.
    for (auto& release : stuck)
        release.release();
    bench.settle();
    // 8 + 32 = 40: the five dropped joins are not tried again later.
    EXPECT_EQ(bench.notifier->delivered.size(), join_delivery_limit + join_queue_capacity);
    EXPECT_EQ(bench.notifier->delivered.front(), "World: p0 joined");
    // The bench still holds a sender, so an empty queue is no reason to end.
    EXPECT_FALSE(bench.ended);
}

TEST(JoinNotifier, a_failing_or_throwing_delivery_is_a_warning_and_the_worker_keeps_going)
{
    struct Case {
        char const* what;
        bool throws;
        char const* warning;
    } const cases[] {
        { "notify answers a failure", false, "join notification failed" },
        { "notify throws", true, "join notification task failed" },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture log;
        JoinBench bench;
        bench.notifier->throws = c.throws;
        // Used by the first case; in the second the exception comes before any answer is asked
        // for.
        bench.notifier->answers.set_default(std::unexpected(CoreError::api("the webhook answered 500")));
        bench.start();
        // Twenty joins fit in the queue without settling but exceed the eight slots, so a failed
        // delivery that kept its slot would leave some untried.
        for (int i = 0; i < 20; ++i)
            bench.join("p" + std::to_string(i));
        bench.settle();
        EXPECT_EQ(bench.notifier->delivered.size(), 20u) << c.what << ": every join was tried, the slots were given back";
        std::size_t warnings = 0;
        for (auto const& event : log.events_for("hostwarden_lib::events::pump")) {
            // Also proves that nothing was dropped, as the drop warning is logged under the same
            // target.
            ASSERT_EQ(event.message, c.warning) << c.what;
            EXPECT_FALSE(event.field("error").empty());
            ++warnings;
        }
        EXPECT_EQ(warnings, 20u) << c.what;
        EXPECT_FALSE(bench.ended) << c.what;
    }
}

TEST(JoinNotifier, the_worker_ends_once_every_sender_is_gone_and_running_deliveries_finished)
{
    JoinBench bench;
    std::vector<ward::testing::Release> stuck;
    // Three is below the delivery limit, so all of them are running, with none still queued, when
    // the sender goes.
    for (int i = 0; i < 3; ++i)
        stuck.push_back(bench.notifier->answers.push_hang(CoreErrorOr<void> {}));
    bench.start();
    for (int i = 0; i < 3; ++i)
        bench.join("p" + std::to_string(i));
    bench.settle();
    // Closes the queue; the worker must still wait for what it has started.
    bench.queue.reset();
    bench.settle();
    EXPECT_FALSE(bench.ended) << "three deliveries still run";
    stuck[0].release();
    stuck[1].release();
    bench.settle();
    EXPECT_FALSE(bench.ended);
    stuck[2].release();
    bench.settle();
    EXPECT_TRUE(bench.ended);
    EXPECT_EQ(bench.notifier->delivered.size(), 3u);
}

TEST(FirstReadyFrom, the_first_source_looked_at_wins_among_ready_ones)
{
    // Offers the two members first_ready_from needs of a source: a readiness test and a list to
    // wake from.
    struct Flag {
        bool on;
        ward::rt::WakeList list;
        bool ready() { return on; }
        ward::rt::WakeList& wake_list() { return list; }
    };
    // With sources 0 and 3 ready and a start at 1, the search passes 1 and 2 and settles on 3. A
    // start of 7 becomes 7 % 4 = 3.
    struct Case {
        std::array<bool, 4> ready;
        std::size_t first;
        std::size_t winner;
    } const cases[] {
        { { true, true, true, true }, 0, 0 },
        { { true, true, true, true }, 2, 2 },
        { { true, true, true, true }, 7, 3 }, // Taken modulo the count.
        { { true, false, false, true }, 1, 3 },
        { { true, false, false, false }, 3, 0 }, // Wraps around.
    };
    for (auto const& c : cases) {
        boost::asio::io_context io;
        Flag a { c.ready[0], {} }, b { c.ready[1], {} }, d { c.ready[2], {} }, e { c.ready[3], {} };
        std::optional<std::size_t> winner;
        boost::asio::co_spawn(io, first_ready_from(c.first, a, b, d, e), [&](std::exception_ptr, std::optional<std::size_t> w) { winner = w; });
        // At least one source is ready in every case, so the coroutine finishes without waiting
        // and run returns.
        io.run();
        EXPECT_EQ(winner, c.winner) << "first " << c.first;
    }
    // The random picker stays below the count and reaches every source.
    auto pick = random_first_source();
    // at() throws for an index of 4 or more, which checks the upper bound. With even odds, 400
    // draws make it practically impossible to miss a source.
    std::array<int, 4> seen {};
    for (int i = 0; i < 400; ++i)
        ++seen.at(pick(4));
    for (auto count : seen)
        EXPECT_GT(count, 0);
}

} // namespace
} // namespace hostwarden::events

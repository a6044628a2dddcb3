/*
 * Checks the set that admits one plug-in operation at a time for each instance. try_mark returns
 * an optional mark, empty while the instance's id is taken, and the id leaves the set when the
 * mark holding it ends. A mark also shares ownership of the set, so it can still release after the
 * other owners have gone.
 */
#include <hostwarden/plugin_ops/plugin_op_set.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace hostwarden::plugin_ops::set_tests {
namespace {

// The two ids differ only in their last digit, so comparing less than the whole id would mix them
// up.
ward::core::InstanceId const alpha = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
ward::core::InstanceId const beta = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7c");

TEST(PluginOpSet, a_second_mark_is_refused_while_the_first_stays_and_passes_once_it_ended)
{
    auto set = PluginOpSet::make();
    EXPECT_FALSE(set->is_marked(alpha));
    {
        auto first = set->try_mark(alpha);
        ASSERT_TRUE(first);
        EXPECT_FALSE(set->try_mark(alpha));
        EXPECT_TRUE(set->is_marked(alpha)) << "the refusal must not take the first mark's id out";
        auto other = set->try_mark(beta);
        EXPECT_TRUE(other) << "another instance is marked independently";
    }
    EXPECT_FALSE(set->is_marked(alpha));
    EXPECT_FALSE(set->is_marked(beta));
    EXPECT_TRUE(set->try_mark(alpha));
}

TEST(PluginOpSet, a_moved_mark_releases_once_from_where_it_ends)
{
    auto set = PluginOpSet::make();
    std::optional<PluginOpMark> kept;
    {
        auto first = set->try_mark(alpha);
        ASSERT_TRUE(first);
        kept.emplace(std::move(*first));
        EXPECT_FALSE(first->holds());
    } // The moved-from mark ends here and must leave the id in the set.
    EXPECT_TRUE(set->is_marked(alpha));
    EXPECT_TRUE(kept->holds());
    EXPECT_EQ(kept->instance(), alpha);

    // Assigning over a mark ends the one it held.
    auto second = set->try_mark(beta);
    ASSERT_TRUE(second);
    *kept = std::move(*second);
    EXPECT_FALSE(set->is_marked(alpha));
    EXPECT_TRUE(set->is_marked(beta));
    kept.reset();
    EXPECT_FALSE(set->is_marked(beta));
}

TEST(PluginOpSet, a_mark_keeps_the_set_alive_after_its_last_other_owner_let_go)
{
    auto set = PluginOpSet::make();
    std::weak_ptr<PluginOpSet> watch = set;
    auto mark = set->try_mark(alpha);
    // From here the mark is the set's only owner; ending it must release the id first and then the
    // set.
    set.reset();
    EXPECT_FALSE(watch.expired());
    mark.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(PluginOpSet, of_many_racing_marks_for_one_instance_exactly_one_wins)
{
    auto set = PluginOpSet::make();
    constexpr int racers = 8;
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> winners { 0 };
        std::atomic<bool> go { false };
        // Marks outlive their threads on purpose. A winner that released at once would let a later
        // thread win the same round. Each thread writes only its own slot, and the slots are
        // cleared after the join.
        std::vector<std::optional<PluginOpMark>> marks(racers);
        std::vector<std::thread> threads;
        for (int i = 0; i < racers; ++i) {
            threads.emplace_back([&, i] {
                // Holds the threads back until all are started, so that their attempts overlap.
                while (!go.load())
                    std::this_thread::yield();
                marks[static_cast<std::size_t>(i)] = set->try_mark(alpha);
                if (marks[static_cast<std::size_t>(i)])
                    ++winners;
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // Ends the winning mark; the next round needs the id free again.
        marks.clear();
        ASSERT_FALSE(set->is_marked(alpha));
    }
}

} // namespace
} // namespace hostwarden::plugin_ops::set_tests

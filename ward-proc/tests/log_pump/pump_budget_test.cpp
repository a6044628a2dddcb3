#include <gtest/gtest.h>
#include <optional>
#include <ward/proc/log_pump/pump_budget.h>

namespace ward::proc {
namespace {

constexpr std::size_t MiB = std::size_t { 1 } << 20;

TEST(PumpBudget, a_lone_pump_may_use_the_shared_rest_and_every_pump_keeps_its_floor)
{
    auto budget = std::make_shared<PumpBudget>(PumpBudgetSettings { .total = 16 * MiB, .floor = 2 * MiB });
    PumpBudget::Share flooding { budget };
    PumpBudget::Share quiet { budget };
    // Two floors (4 MiB) are kept back; the flooding pump gets its own floor and the shared 12 MiB.
    EXPECT_TRUE(flooding.try_take(14 * MiB));
    EXPECT_FALSE(flooding.try_take(1)) << "the shared rest is used up";
    EXPECT_TRUE(quiet.try_take(2 * MiB)) << "the other pump's floor is still there";
    EXPECT_FALSE(quiet.try_take(1));
    EXPECT_EQ(budget->in_use(), 16 * MiB);

    // A third pump's floor comes out of the shared rest: it is granted, and the rest shrinks by it.
    {
        PumpBudget::Share late { budget };
        EXPECT_TRUE(late.try_take(2 * MiB));
        EXPECT_EQ(budget->peak(), 18 * MiB);
        flooding.give_back(2 * MiB);
        EXPECT_FALSE(flooding.try_take(1)) << "10 MiB above the floors is all that is shared now";
    }
    // Its floor and its part went back when it ended.
    EXPECT_TRUE(flooding.try_take(2 * MiB));
    EXPECT_FALSE(flooding.try_take(1));
    // A pump that has ended gives up its floor before its share goes away.
    quiet.give_back(2 * MiB);
    quiet.retire();
    EXPECT_TRUE(flooding.try_take(2 * MiB));
    EXPECT_FALSE(flooding.try_take(1));
    flooding.give_back(2 * MiB);
    flooding.give_back(14 * MiB);
    EXPECT_EQ(budget->in_use(), 0u);
    EXPECT_EQ(flooding.held(), 0u);
}

TEST(PumpBudget, floors_are_granted_even_when_they_add_up_to_more_than_the_total)
{
    auto budget = std::make_shared<PumpBudget>(PumpBudgetSettings { .total = 4 * MiB, .floor = 2 * MiB });
    std::vector<std::optional<PumpBudget::Share>> shares(3);
    for (auto& share : shares)
        share.emplace(budget);
    for (auto& share : shares) {
        EXPECT_TRUE(share->try_take(2 * MiB));
        EXPECT_FALSE(share->try_take(1));
    }
    EXPECT_EQ(budget->in_use(), 6 * MiB);
    // An empty hand-over takes any chunk: the pump is charged past its floor.
    shares[0]->give_back(2 * MiB);
    shares[0]->take_anyway(3 * MiB);
    EXPECT_EQ(budget->in_use(), 7 * MiB);
    shares.clear();
    EXPECT_EQ(budget->in_use(), 0u);
}

} // namespace
} // namespace ward::proc

#include <gtest/gtest.h>
#include <hostwarden/reporter/player_names.h>

namespace hostwarden::reporter {
namespace {

using Names = std::vector<std::string>;

struct PlayerNames : ::testing::Test {
    void SetUp() override { forget_player_names(); }
    void TearDown() override { forget_player_names(); }
};

TEST_F(PlayerNames, names_are_trimmed_deduplicated_and_moved_to_the_end)
{
    struct Case {
        char const* what;
        std::vector<Names> calls;
        Names listed;
    } const cases[] {
        { "in order", { { "Ann", "Bob" } }, { "Ann", "Bob" } },
        { "unicode white space trimmed", { { "\xC2\xA0 Ann\t\xE2\x80\x83" } }, { "Ann" } },
        { "fewer than two bytes left are skipped", { { "A", "  B  ", "", "\xC2\xA0" } }, {} },
        { "two bytes are enough", { { " Al " } }, { "Al" } },
        { "a known name moves to the end with its first spelling", { { "Ann", "Bob" }, { "aNN" } }, { "Bob", "Ann" } },
        { "case folding is ASCII only", { { "\xC3\x89lan" }, { "\xC3\xA9lan" } }, { "\xC3\x89lan", "\xC3\xA9lan" } },
        { "a repeat within one call", { { "Ann", "Bob", "ANN" } }, { "Bob", "Ann" } },
    };
    for (auto const& c : cases) {
        forget_player_names();
        for (auto const& call : c.calls)
            remember_player_names(call);
        EXPECT_EQ(recent_player_names(), c.listed) << c.what;
    }
}

TEST_F(PlayerNames, the_list_keeps_its_newest_256_after_each_call)
{
    Names first;
    for (int i = 0; i < 200; ++i)
        first.push_back("p" + std::to_string(i));
    remember_player_names(first);
    remember_player_names(Names { "p0" }); // Refreshed, so it outlives the other early names.
    Names second;
    for (int i = 200; i < 300; ++i)
        second.push_back("p" + std::to_string(i));
    remember_player_names(second);

    auto listed = recent_player_names();
    ASSERT_EQ(listed.size(), recent_player_names_limit);
    EXPECT_EQ(listed.front(), "p45") << "p1 to p44 were the oldest";
    EXPECT_EQ(listed[154], "p199");
    EXPECT_EQ(listed[155], "p0");
    EXPECT_EQ(listed.back(), "p299");
}

} // namespace
} // namespace hostwarden::reporter

/*
 * Checks how listed players are identified and how two successive lists are compared. player_key
 * picks the key of a listed player, make_roster turns key and name pairs into the keyed roster,
 * and diff_roster sets that roster against the new list to name who joined and who left.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <hostwarden/events/poll_roster.h>

namespace hostwarden::events {
namespace {

using ward::core::PlayerInfo;

PlayerInfo listed(std::string name, std::string playerid, std::string userid)
{
    return PlayerInfo { std::move(name), std::move(playerid), std::move(userid), {} };
}

TEST(PlayerKey, the_first_known_id_keys_a_player_and_zeros_are_a_placeholder)
{
    // The order is playerid, then userid, then name, and an id that is empty or all zeros is
    // passed over. With playerid "0" and userid "000" both are skipped, so the key is "Ann".
    struct Case {
        PlayerInfo player;
        std::string key;
    } const cases[] {
        { listed("Ann", "8A3F", "steam_1"), "8A3F" },
        { listed("Ann", "00000000", "steam_1"), "steam_1" },
        { listed("Ann", "", "steam_1"), "steam_1" },
        { listed("Ann", "0", "000"), "Ann" },
        { listed("Ann", "", ""), "Ann" },
        { listed("Ann", "00a0", ""), "00a0" }, // Zeros with anything else are an id.
    };
    for (auto const& c : cases)
        EXPECT_EQ(player_key(c.player), c.key) << c.player.playerid << "/" << c.player.userid;
}

TEST(DiffRoster, joins_leaves_and_key_changes_between_two_lists)
{
    // A vanished key and a new key with the same name cancel out one for one. With Ann under 1 and
    // 2 before and under 3 now, key 3 uses up one Ann and the other is reported as left.
    struct Case {
        char const* what;
        std::vector<RosterEntry> before;
        std::vector<RosterEntry> now;
        std::vector<std::string> joined;
        std::vector<std::string> left;
    } const cases[] {
        { "no change", { { "1", "Ann" } }, { { "1", "Ann" } }, {}, {} },
        { "one joins, one leaves", { { "1", "Ann" }, { "2", "Bob" } }, { { "2", "Bob" }, { "3", "Cid" } }, { "Cid" }, { "Ann" } },
        { "joins in the server's order", {}, { { "9", "Zed" }, { "3", "Cid" }, { "5", "Eve" } }, { "Zed", "Cid", "Eve" }, {} },
        { "a placeholder id became known", { { "Ann", "Ann" } }, { { "8A3F", "Ann" } }, {}, {} },
        { "an id was lost", { { "8A3F", "Ann" } }, { { "steam_1", "Ann" } }, {}, {} },
        { "a new key listed twice joins twice", {}, { { "7", "Dup" }, { "7", "Dup" } }, { "Dup", "Dup" }, {} },
        { "one of two namesakes rekeyed, the other left", { { "1", "Ann" }, { "2", "Ann" } }, { { "3", "Ann" } }, {}, { "Ann" } },
        { "names match byte for byte only", { { "1", "ann" } }, { { "2", "Ann" } }, { "Ann" }, { "ann" } },
        { "the name changed under the same key", { { "1", "Ann" } }, { { "1", "Annie" } }, {}, {} },
    };
    for (auto const& c : cases) {
        auto diff = diff_roster(make_roster(c.before), c.now);
        // The order of the leaves is not part of the check, while joined is compared unsorted
        // because it must follow the server's list.
        std::ranges::sort(diff.left);
        EXPECT_EQ(diff.joined, c.joined) << c.what;
        EXPECT_EQ(diff.left, c.left) << c.what;
    }
}

TEST(DiffRoster, a_later_entry_with_the_same_key_gives_the_stored_name)
{
    auto roster = make_roster({ { "1", "Old" }, { "1", "New" } });
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster.at("1"), "New");
}

} // namespace
} // namespace hostwarden::events

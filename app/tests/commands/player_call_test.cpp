/*
 * Checks the helpers around a player command one at a time: validating the target text, choosing
 * the id a player is moderated by, turning loose server values into a row, recognizing a "not
 * banned" answer, and reusing REST clients. Most tests walk a table of inputs and expected results
 * and need no running server. The rules for ids hang together: an id made of zeros counts as
 * absent, which decides both whom a lookup finds and what a row shows.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <hostwarden/commands/player_call.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <nlohmann/json.hpp>
#include <ward/api/error.h>
#include <ward/testing/fake_control_plane.h>

namespace player_call_tests {
namespace {

using namespace hostwarden::commands;
using ward::core::PlayerInfo;

TEST(RequireNonempty, refuses_only_text_that_is_all_unicode_white_space)
{
    struct Case {
        std::string value;
        bool refused;
    };
    // The no-break and ideographic spaces take two and three bytes in UTF-8, so a check of single
    // bytes against ASCII blanks would let them through. Text with blanks around a letter is
    // accepted.
    std::vector<Case> const cases {
        { "", true },
        { " \t\n", true },
        { "\xc2\xa0", true },       // U+00A0 NO-BREAK SPACE
        { "\xe3\x80\x80", true },   // U+3000 IDEOGRAPHIC SPACE
        { "  a  ", false },
        { "\xe2\x80\x8b", false },  // U+200B ZERO WIDTH SPACE is not White_Space.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        auto checked = require_nonempty("player_kick", "userid", c.value);
        EXPECT_EQ(!checked, c.refused);
        if (!checked) {
            EXPECT_EQ(checked.error(), "player_kick failed: `userid` must not be empty");
        }
    }
}

TEST(PresentId, placeholders_of_zeros_read_as_no_id)
{
    // Only a text made up entirely of zeros becomes empty. Leading zeros are not trimmed: "00a"
    // comes back as it is.
    std::vector<std::pair<std::string, std::string>> const cases {
        { "", "" },
        { "0", "" },
        { std::string(16, '0'), "" },
        { "00a", "00a" },
        { "a0", "a0" },
        { "76561198000000001", "76561198000000001" },
    };
    for (auto const& [id, shown] : cases)
        EXPECT_EQ(present_id(id), shown) << id;
}

TEST(FindPlayerByPresentId, matches_the_moderation_id_only)
{
    // The fields are name, player id, user id and extra values. The user id is the one to moderate
    // by, and the player id steps in when it is empty or all zeros, as for Cross and Zeros.
    // Loading has neither.
    std::vector<PlayerInfo> const players {
        { "Loading", "0000", "0000", {} },
        { "Steam", "p-steam", "steam_1", {} },
        { "Cross", "p-cross", "", {} },
        { "Zeros", "p-zeros", "00000000", {} },
    };
    struct Case {
        std::string target;
        std::optional<std::string> found;
    };
    std::vector<Case> const cases {
        { "steam_1", "Steam" },
        { "p-cross", "Cross" },
        { "p-zeros", "Zeros" },
        { "p-steam", std::nullopt }, // A player with a real user id is moderated by that id.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto player = find_player_by_present_id(players, c.target);
        // ASSERT stops the row on a mismatch, so the name is compared only when a player was both
        // expected and found.
        ASSERT_EQ(player.has_value(), c.found.has_value());
        if (player) {
            EXPECT_EQ(player->name, *c.found);
        }
    }
}

TEST(PlayerRow, level_and_ping_read_numbers_and_numeric_strings)
{
    struct Case {
        nlohmann::json value;
        std::optional<std::uint32_t> level;
        std::optional<double> ping;
    };
    // Level drops the fraction (12.7 gives 12), is absent for -1, and stops at 4294967295, the
    // largest 32-bit value, for 5e9. Ping keeps the number as it is. Text must be a finite decimal
    // number from its first character on, so " 3", "0x10" and "1e400", which overflows a double,
    // give neither.
    std::vector<Case> const cases {
        { 12.7, 12, 12.7 },
        { "12.7", 12, 12.7 },
        { "31.9", 31, 31.9 },
        { -1, std::nullopt, -1 },
        { 5e9, 4294967295u, 5e9 },
        { "x", std::nullopt, std::nullopt },
        { "+3", 3, 3 },
        { " 3", std::nullopt, std::nullopt },
        { "inf", std::nullopt, std::nullopt },
        { "nan", std::nullopt, std::nullopt },
        { "0x10", std::nullopt, std::nullopt },
        { "1e400", std::nullopt, std::nullopt },
        { ".5", 0, 0.5 },
        { "5.", 5, 5 },
        { "1e", std::nullopt, std::nullopt },
        { true, std::nullopt, std::nullopt },
        { nullptr, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // The same value goes into both fields, so each row of the table tests both conversions at
        // once.
        PlayerInfo player { "Ann", "p1", "s1", { { "level", c.value }, { "ping", c.value } } };
        auto row = player_row(player);
        EXPECT_EQ(row.level, c.level);
        EXPECT_EQ(row.ping, c.ping);
    }
    // Without extra values both numbers are absent rather than zero. The player id "0" and the
    // empty user id both come out as empty text.
    auto missing = player_row(PlayerInfo { "Ann", "0", "", {} });
    EXPECT_EQ(missing.level, std::nullopt);
    EXPECT_EQ(missing.ping, std::nullopt);
    EXPECT_EQ(missing.userid, "");
    EXPECT_EQ(missing.playerid, "");
}

// Told by the cause the REST client gives its answer, never by the text: only a 404 status counts.
TEST(MeansNotBanned, only_a_404_answer_of_the_server_counts)
{
    using ward::api::Error;
    // 4040 catches a comparison that looks only for the digits 404, and the 500 and transport rows
    // carry "not banned" in their text without the status.
    std::vector<std::pair<Error, bool>> const cases {
        { Error::http_status(404, "Player is not banned"), true },
        { Error::http_status(404, ""), true },
        { Error::http_status(4040, ""), false },
        { Error::http_status(500, "not banned"), false },
        { Error::http_status(400, "no such ban"), false },
        { Error::bad_password(), false },
        { Error::timeout(std::chrono::seconds(60)), false },
        { Error::connection_refused(), false },
        { Error::transport("not banned"), false },
        { Error::decode(), false },
    };
    for (auto const& [error, not_banned] : cases)
        EXPECT_EQ(means_not_banned(ward::api::to_core_error(error)), not_banned) << ward::api::api_error_text(error);
    // This error has the wording of a 404 but no cause attached.
    EXPECT_FALSE(means_not_banned(ward::core::CoreError::api("server returned HTTP 404 (0 byte body)")))
        << "a text that merely reads like a 404 is no 404";
}

TEST(RestClientCache, keeps_a_client_until_the_port_or_password_changes)
{
    int built = 0;
    // The factory counts its calls and returns a new object each time, so equal pointers below
    // mean that the cached client was reused.
    RestClientCache cache { [&](ward::core::InstanceSpec const&) {
        ++built;
        return std::make_shared<ward::testing::FakeControlPlane>();
    } };
    ward::core::InstanceSpec spec;
    // The id stays the same throughout, so a new client can only come from the changed port or
    // password.
    spec.id = ward::core::InstanceId::mint();
    spec.ports.rest = 8212;
    spec.admin_password = "one";
    auto first = cache.client_for(spec);
    EXPECT_EQ(cache.client_for(spec), first);
    spec.ports.rest = 8213;
    auto moved = cache.client_for(spec);
    // `first` is still held here, so the new client cannot happen to sit at the same address.
    EXPECT_NE(moved, first);
    spec.admin_password = "two";
    auto repassworded = cache.client_for(spec);
    EXPECT_NE(repassworded, moved);
    EXPECT_EQ(cache.client_for(spec), repassworded);
    // Five lookups, three builds: port 8212 with "one", port 8213 with "one", and port 8213 with
    // "two".
    EXPECT_EQ(built, 3);
}

} // namespace
} // namespace player_call_tests

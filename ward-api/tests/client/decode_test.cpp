/*
 * Pins down how the decoders for players, server info and metrics turn JSON text into typed
 * values. Members the types do not model must survive in extra, and input of the wrong shape must
 * be refused rather than partly decoded. The tests are independent and pass literal JSON straight
 * to the decoders, so no server is needed.
 */
#include <gtest/gtest.h>
#include "client/decode.h"

using namespace ward::api;

TEST(Decode, players_accepts_aliases_and_keeps_unmodelled_members)
{
    auto players = decode_players(R"({"players":[{"name":"A","playerId":"p1","userId":"steam_1","level":12}]})");
    ASSERT_TRUE(players);
    // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
    ASSERT_EQ(players->size(), 1u);
    auto const& p = players->front();
    EXPECT_EQ(p.name, "A");
    EXPECT_EQ(p.playerid, "p1");
    EXPECT_EQ(p.userid, "steam_1");
    // Exactly one extra member shows that the alias spellings were consumed and not also copied
    // into extra.
    ASSERT_EQ(p.extra.size(), 1u);
    EXPECT_EQ(p.extra.at("level"), 12);
}

TEST(Decode, players_without_userid_is_a_normal_player)
{
    auto players = decode_players(R"({"players":[{"name":"A","playerid":"1"},{"name":"B","userid":"s"}],"other":1})");
    ASSERT_TRUE(players);
    ASSERT_EQ(players->size(), 2u);
    EXPECT_EQ((*players)[0].userid, "");
    EXPECT_EQ((*players)[1].userid, "s");
}

TEST(Decode, refusals_are_all_the_one_decode_error)
{
    // Covers both spellings of a member in one player, null and wrong types, a missing or repeated
    // list, text after the document, and empty input. The loop compares the error itself, while
    // the info and metrics loops check only that decoding fails.
    char const* const players_refused[] = {
        R"({"players":[{"userid":"a","userId":"b"}]})",
        R"({"players":[{"playerid":"a","playerId":"b"}]})",
        R"({"players":[{"userid":null}]})",
        R"({"players":[{"name":5}]})",
        R"({"players":[1]})",
        R"({})",
        R"({"players":{}})",
        R"({"players":[]} trailing)",
        R"({"players":[],"players":[]})",
        R"([])",
        "",
    };
    for (auto text : players_refused) {
        auto result = decode_players(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), Error::decode()) << text;
    }
    char const* const info_refused[] = {
        R"({"version":"v","servername":"s","description":"d"})",
        R"({"version":1,"servername":"s","description":"d","worldguid":"w"})",
        R"({"version":"v","servername":"s","description":null,"worldguid":"w"})",
    };
    for (auto text : info_refused)
        EXPECT_FALSE(decode_server_info(text)) << text;
    // Counts must be whole and not negative, and 4294967296 is one more than 32 unsigned bits
    // hold. A number in quotes is not converted, and a second JSON value after the first is
    // refused.
    char const* const metrics_refused[] = {
        R"({"currentplayernum":-1})",
        R"({"currentplayernum":1.5})",
        R"({"maxplayernum":4294967296})",
        R"({"uptime":-3})",
        R"({"serverfps":"60"})",
        R"({"uptime":1}{})",
    };
    for (auto text : metrics_refused)
        EXPECT_FALSE(decode_metrics(text)) << text;
}

TEST(Decode, players_empty_list_and_extra_members)
{
    // Blanks and a newline around the document are fine, unlike the trailing word refused above.
    auto empty = decode_players(" {\"players\":[],\"count\":0} \n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Decode, info_keeps_unmodelled_members_verbatim)
{
    auto info = decode_server_info(R"({"version":"v0.3","servername":"S","description":"","worldguid":"W","tags":[1,"a"]})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->worldguid, "W");
    EXPECT_EQ(info->extra.at("tags").dump(), R"([1,"a"])");
}

TEST(Decode, metrics_integers_become_floats_and_null_is_none)
{
    // A null uptime and the absent members must look the same to callers: both are empty
    // optionals.
    auto metrics = decode_metrics(R"({"serverfps":60,"uptime":null,"days":3})");
    ASSERT_TRUE(metrics);
    ASSERT_TRUE(metrics->serverfps);
    EXPECT_DOUBLE_EQ(*metrics->serverfps, 60.0);
    EXPECT_FALSE(metrics->uptime);
    EXPECT_FALSE(metrics->currentplayernum);
    EXPECT_FALSE(metrics->maxplayernum);
    EXPECT_FALSE(metrics->serverframetime);
    EXPECT_EQ(metrics->extra.at("days"), 3);

    // The largest 32-bit and 64-bit unsigned values must come through exactly. Passing uptime
    // through a double would round 18446744073709551615 up by one.
    auto full = decode_metrics(R"({"serverfps":59.5,"currentplayernum":4294967295,"serverframetime":16,"maxplayernum":32,"uptime":18446744073709551615})");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full->currentplayernum, 4294967295u);
    EXPECT_EQ(*full->uptime, 18446744073709551615u);
}

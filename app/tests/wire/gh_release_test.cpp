/*
 * Runs the release readers over a fixture, small literals and malformed text, and compares either
 * the values read or the exact failure text. The readers return an expected value, which error_of
 * reduces to a string so that one table can serve three result types. Line and column belong to
 * the expected texts, so a change in wording, or in where the parser notices a fault, breaks a
 * case. The tests share no state and can run in any order.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <hostwarden/wire/gh_release.h>

namespace gh_release_test {

using namespace hostwarden::types;

TEST(GhRelease, the_release_list_fixture_reads_with_every_unread_member_skipped)
{
    auto list = read_gh_release_list(hostwarden::wire::testing::read_fixture("gh_release_list.json"));
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (GhRelease { "v1.8.3", { { "PalDefender_Windows.zip", "https://github.com/x/y/releases/download/v1.8.3/PalDefender_Windows.zip", 2097152 } },
                              false, false }));
    // An empty asset list is a valid release, and here both flags are set, the opposite of the
    // first entry.
    EXPECT_EQ((*list)[1], (GhRelease { "v1.9.0-rc1", {}, true, true }));
}

TEST(GhRelease, absent_flags_read_false_and_the_array_form_reads_by_position)
{
    // Only the flags may be left out; tag_name and assets are required, as the failure table
    // shows.
    EXPECT_EQ(read_gh_release(R"({"tag_name":"v1","assets":[]})"), (GhRelease { "v1", {}, false, false }));
    // In the array form the position names the member. The last flag is missing and reads false,
    // and the blanks around the array are accepted. The size is 2^64 - 1, the largest u64, which a
    // detour through a double would round.
    EXPECT_EQ(read_gh_release(R"( ["v1", [["a.zip","https://u",18446744073709551615]], true] )"),
        (GhRelease { "v1", { { "a.zip", "https://u", 18446744073709551615ull } }, true, false }));
    EXPECT_EQ(read_gh_release_list("[]"), std::vector<GhRelease> {});
    // Members may come in any order, and an unknown one is skipped with everything nested in it.
    EXPECT_EQ(read_gh_asset_list(R"([{"size":1,"name":"n","browser_download_url":"u","extra":{"deep":[1,{"x":null}]}}])"),
        (std::vector<GhAsset> { { "n", "u", 1 } }));
    EXPECT_EQ(read_gh_release(R"({"tag_name":"caf\u00e9 \ud83d\ude00","assets":[]})")->tag_name, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// Gives a fixed text for a successful read, so that input accepted by mistake shows up as a
// mismatch. Calling error() on a result that holds a value would be undefined.
template<typename T>
std::string error_of(std::expected<T, std::string> const& read)
{
    return read ? std::string { "(read)" } : read.error();
}

TEST(GhRelease, malformed_answers_fail_with_the_readers_texts_and_positions)
{
    // Picks the reader for a row, since the same kind of fault is reported through different
    // types.
    enum class Reads { Release, List, Assets };
    struct Case {
        Reads reads;
        char const* text;
        char const* failure;
    };
    // Columns count from 1 and name the character at which the fault is noticed: {"tag_name":"v1"}
    // has 17 characters, and the missing assets are noticed at the closing brace, column 17. Empty
    // text gives column 0, and a line break starts the count again. Names are case-sensitive, so
    // Tag_Name is skipped as unknown. A number with an exponent, or above the u64 range, counts as
    // floating point, so 1e3 is refused as a size.
    Case const cases[] = {
        { Reads::Release, R"({"Tag_Name":"v1","assets":[]})", "missing field `tag_name` at line 1 column 29" },
        { Reads::Release, R"({"tag_name":"v1"})", "missing field `assets` at line 1 column 17" },
        { Reads::Release, R"({"tag_name":"v1","tag_name":"v2","assets":[]})", "duplicate field `tag_name` at line 1 column 27" },
        { Reads::Release, R"({"tag_name":"v1","assets":[],"draft":null})", "invalid type: null, expected a boolean at line 1 column 41" },
        { Reads::Release, R"({"tag_name":"v1","assets":null})", "invalid type: null, expected a sequence at line 1 column 30" },
        { Reads::Release, R"({"tag_name":5,"assets":[]})", "invalid type: integer `5`, expected a string at line 1 column 13" },
        { Reads::Assets, R"([{"name":"n","browser_download_url":"u"}])", "missing field `size` at line 1 column 40" },
        { Reads::Assets, R"([{"name":"n","browser_download_url":"u","size":12.5}])", "invalid type: floating point `12.5`, expected u64 at line 1 column 51" },
        { Reads::Assets, R"([{"name":"n","browser_download_url":"u","size":1e3}])", "invalid type: floating point `1000.0`, expected u64 at line 1 column 50" },
        { Reads::Assets, R"([{"name":"n","browser_download_url":"u","size":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 49" },
        { Reads::Assets, R"([{"name":"n","browser_download_url":"u","size":18446744073709551616}])",
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 67" },
        { Reads::Assets, R"([{"name":"n","name":"m"}])", "duplicate field `name` at line 1 column 19" },
        { Reads::Release, R"(["v1"])", "invalid length 1, expected struct GhRelease with 4 elements at line 1 column 5" },
        { Reads::Assets, R"([["n","u"]])", "invalid length 2, expected struct GhAsset with 3 elements at line 1 column 9" },
        { Reads::Release, R"(["v1",[],false,false,1])", "trailing characters at line 1 column 22" },
        { Reads::Release, R"("v1")", "invalid type: string \"v1\", expected struct GhRelease at line 1 column 4" },
        { Reads::List, "[{\"tag_name\":\"v1\",\"assets\":[]},]", "trailing comma at line 1 column 32" },
        { Reads::List, "[] x", "trailing characters at line 1 column 4" },
        { Reads::Release, R"({"tag_name":"v1","assets":[]} {})", "trailing characters at line 1 column 31" },
        { Reads::Release, "", "EOF while parsing a value at line 1 column 0" },
        { Reads::List, "[{\"tag_name\":\"v1\"", "EOF while parsing an object at line 1 column 17" },
        { Reads::List, "[{\"tag_name\":\"v1", "EOF while parsing a string at line 1 column 16" },
        { Reads::List, "[", "EOF while parsing a list at line 1 column 1" },
        { Reads::List, "[{\"tag_name\":\"v1\",\"assets\":[]},", "EOF while parsing a value at line 1 column 31" },
        { Reads::Release, "{\"tag_name\":\"v1\",", "EOF while parsing a value at line 1 column 17" },
        { Reads::Release, "{\"tag_name\" \"v1\"}", "expected `:` at line 1 column 13" },
        { Reads::Release, "{\"tag_name\":\"v1\"\n \"assets\":[]}", "expected `,` or `}` at line 2 column 2" },
        { Reads::List, "[{\"tag_name\":\"v1\",\"assets\":[] // note\n}]", "expected `,` or `}` at line 1 column 31" },
        { Reads::Release, "{'tag_name':\"v1\"}", "key must be a string at line 1 column 2" },
        { Reads::Release, "{\"tag_name\":\"v1\",\"assets\":[],\"x\":tru}", "expected ident at line 1 column 37" },
    };
    for (auto const& c : cases) {
        // All three branches must yield the same type for the conditional to compile, which is why
        // each result goes through error_of.
        auto failure = c.reads == Reads::Release ? error_of(read_gh_release(c.text))
            : c.reads == Reads::List             ? error_of(read_gh_release_list(c.text))
                                                 : error_of(read_gh_asset_list(c.text));
        EXPECT_EQ(failure, c.failure) << c.text;
    }
}

TEST(GhRelease, nesting_deeper_than_128_levels_is_refused_even_in_skipped_members)
{
    // Builds arrays nested to the given depth, opening brackets first and then as many closing
    // ones.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The release object itself is the first level.
    EXPECT_TRUE(read_gh_release(R"({"tag_name":"v1","assets":[],"x":)" + nested(127) + "}"));
    // One object and 127 arrays make 128 levels and pass; with 128 arrays there are 129. The
    // member x is unknown, so the limit has to hold in the skipping code too, where deep input
    // could otherwise exhaust the stack if it recurses.
    auto deep = read_gh_release(R"({"tag_name":"v1","assets":[],"x":)" + nested(128) + "}");
    ASSERT_FALSE(deep);
    // Only the start is compared, which leaves the exact column open.
    EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
}

} // namespace gh_release_test

/*
 * Tests parse_keyvalues, which turns text into nested keys with text or block values, and kv_get,
 * which looks up a key in a block. The tests go from ordinary documents through escapes and lookup
 * to exact refusal messages, the limits on depth, entries and size, and finally random input. The
 * limits are checked on both sides, at the last accepted value and one past it.
 */
#include <gtest/gtest.h>
#include <random>
#include <ward/steam/vdf/keyvalues.h>

using namespace ward::steam;

namespace {

// Builds blocks inside each other: a depth of 2 gives "k" { "k" { } } with each brace closed, so
// that only the depth can be the cause of a refusal.
std::string nested(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "\"k\" { ";
    for (std::size_t i = 0; i < depth; ++i)
        text += "} ";
    return text;
}

// Returns the message of an expected parse failure, after checking its kind. If the text parses
// after all, the test is marked as failed and an empty string comes back, because there is no
// error to read.
std::string error_of(std::string_view text)
{
    auto parsed = parse_keyvalues(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (parsed)
        return {};
    EXPECT_EQ(parsed.error().kind, SteamError::Kind::Parse);
    return parsed.error().message;
}

} // namespace

TEST(KeyValues, reads_a_manifest_shaped_document)
{
    auto doc = parse_keyvalues("\"AppState\"\n{\n\t\"buildid\"\t\t\"123\"\n}\n");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->size(), 1u);
    EXPECT_EQ((*doc)[0].key, "AppState");
    auto const& block = (*doc)[0].value.block();
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0].key, "buildid");
    EXPECT_EQ(block[0].value.text(), "123");
}

TEST(KeyValues, skips_free_text_at_top_level_and_reads_bare_words_inside_blocks)
{
    // The first two lines are free text outside any block and leave no entry. A comment ends at
    // the line end, so "x" on the next line is still read, and the slashes inside the quoted
    // "a//b" belong to the value.
    auto doc = parse_keyvalues("Steam Console Client (c) Valve\nLoading Steam API...OK\n"
                               "\"2394010\" { common { name Palworld } // trailing // comment\n \"x\" \"a//b\" }\n");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->size(), 1u);
    auto const* common = kv_get((*doc)[0].value, "common");
    ASSERT_NE(common, nullptr);
    auto const* name = kv_get(*common, "name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Palworld");
    EXPECT_EQ(kv_get((*doc)[0].value, "x")->text(), "a//b");
}

TEST(KeyValues, escapes)
{
    struct Case {
        std::string_view input;
        std::string_view value;
    };
    // Only an escaped quote and an escaped backslash are reduced to one character. A backslash
    // followed by n or t stays as two characters.
    Case const cases[] {
        { R"("k" "say \"hi\"")", R"(say "hi")" },
        { R"("k" "a\\b")", R"(a\b)" },
        { R"("k" "line\nbreak")", R"(line\nbreak)" },
        { R"("k" "tab\t")", R"(tab\t)" },
    };
    for (auto const& c : cases) {
        auto doc = parse_keyvalues(c.input);
        ASSERT_TRUE(doc.has_value()) << c.input;
        EXPECT_EQ((*doc)[0].value.text(), c.value) << c.input;
    }
}

TEST(KeyValues, lookup_ignores_ascii_case_only_and_returns_the_first_duplicate)
{
    auto doc = parse_keyvalues("\"b\" { \"buildid\" \"1\" \"BUILDID\" \"2\" \"Ärger\" \"x\" }");
    ASSERT_TRUE(doc.has_value());
    auto const& block = (*doc)[0].value;
    // Both spellings of the build id are kept as entries; only the lookup prefers the first.
    ASSERT_EQ(block.block().size(), 3u);
    EXPECT_EQ(kv_get(block, "BuildID")->text(), "1");
    // The two spellings differ outside ASCII, where bytes must match exactly, so the lower-case
    // form is not found.
    EXPECT_EQ(kv_get(block, "ärger"), nullptr);
    EXPECT_NE(kv_get(block, "Ärger"), nullptr);
    EXPECT_EQ(kv_get(block, "build"), nullptr);
    // A text value has no entries, and the lookup answers with null.
    EXPECT_EQ(kv_get(KvValue { std::string { "text" } }, "x"), nullptr);
}

TEST(KeyValues, refusals_name_what_is_wrong)
{
    struct Case {
        std::string input;
        std::string message;
    };
    // The last row shows how the quoted excerpt is cut: of the opening quote and 50 letters, the
    // message keeps 40 characters, which are the quote and 39 letters.
    Case const cases[] {
        { "\"k\" { \"a\" \"b\"", "unterminated block: missing '}'" },
        { "{", "unexpected '{' where a key was expected" },
        { "}", "unexpected '}' in KeyValues" },
        { "\"k\" { { } }", "unexpected '{' where a key was expected" },
        { "\"key\"", "unexpected end of input after key \"key\"" },
        { "\"b\" { \"key\" }", "key \"key\" missing a value before '}'" },
        { "\"k\" \"abc", "unterminated quoted string starting at \"\\\"abc\"" },
        { "\"k\" \"abc\\", "unterminated escape in KeyValues string" },
        { "\"" + std::string(50, 'x'), "unterminated quoted string starting at \"\\\"" + std::string(39, 'x') + "\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(c.input), c.message) << c.input;
}

TEST(KeyValues, nesting_limit_is_64_levels)
{
    EXPECT_TRUE(parse_keyvalues(nested(64)).has_value());
    EXPECT_EQ(error_of(nested(65)),
        "KeyValues nesting is deeper than 64 levels; refusing to parse (the file is corrupt or truncated — a Steam app "
        "manifest is only a few levels deep)");
}

TEST(KeyValues, entry_limit_counts_keys_over_all_levels)
{
    std::string text = "\"top\" {";
    // "top" counts as an entry too, so 65535 inner pairs bring the total to exactly 65536.
    for (std::size_t i = 0; i < kv_max_entries - 1; ++i)
        text += " a b";
    text += " }";
    EXPECT_TRUE(parse_keyvalues(text).has_value());
    // The position is just before the closing brace, so the extra pair joins the block and becomes
    // entry 65537.
    text.insert(text.size() - 1, "c d ");
    EXPECT_EQ(error_of(text), "KeyValues document has more than 65536 entries; refusing to allocate more");
}

TEST(KeyValues, input_size_limit)
{
    // Blanks alone are a valid document without entries, so only the size of 8388608 bytes is put
    // to the test.
    std::string text(kv_max_input_bytes, ' ');
    EXPECT_TRUE(parse_keyvalues(text).has_value());
    text += ' ';
    EXPECT_EQ(error_of(text), "KeyValues input is 8388609 bytes; refusing more than 8388608 bytes");
}

TEST(KeyValues, random_bytes_never_crash_the_parser)
{
    // The fixed seed repeats the same inputs in each run, so a failure can be reproduced.
    std::mt19937 random { 20261215 };
    std::string const alphabet = "{}\"\\/ \n\tab\x80\xc3";
    for (int round = 0; round < 4000; ++round) {
        std::string text(random() % 300, '\0');
        for (auto& c : text) {
            // About half the characters come from the alphabet of braces, quotes, escapes and
            // comment slashes, to get past the first character more often than pure noise would.
            // The others can be any byte, including zero.
            c = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        }
        auto parsed = parse_keyvalues(text);
        if (!parsed) {
            // Either result is fine for random text, but a refusal must say something.
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

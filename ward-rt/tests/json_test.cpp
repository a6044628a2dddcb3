/*
 * Checks strict JSON parsing and the typed reader built on top of it. Parsing refuses repeated
 * keys, trailing text and incomplete input; the reader then fetches fields by name and returns
 * either a value or an error that names the field.
 */
#include <gtest/gtest.h>
#include <ward/rt/json.h>

using namespace ward::rt::json;

TEST(JsonParse, refuses_duplicate_keys_at_any_depth_unless_allowed)
{
    EXPECT_FALSE(parse(R"({"a":1,"a":2})"));
    auto nested = parse(R"({"a":{"b":1,"b":2}})");
    ASSERT_FALSE(nested);
    // The message has to quote the repeated key, so the inner b is expected and not the enclosing
    // a.
    EXPECT_NE(nested.error().message.find("\"b\""), std::string::npos);
    EXPECT_TRUE(parse(R"({"a":{"b":1},"c":{"b":2}})")) << "same key in sibling objects is fine";
    EXPECT_TRUE(parse(R"({"a":1,"a":2})", Duplicates::Allow));
}

TEST(JsonParse, refuses_trailing_text_and_broken_documents)
{
    EXPECT_FALSE(parse(R"({"a":1} x)"));
    EXPECT_FALSE(parse(R"({"a":)"));
    EXPECT_FALSE(parse(""));
}

TEST(JsonParse, prints_object_keys_in_ascending_byte_order)
{
    auto value = parse(R"({"b":1,"a":2,"B":3})");
    ASSERT_TRUE(value);
    // Uppercase B (0x42) sorts before lowercase a (0x61).
    EXPECT_EQ(value->dump(), R"({"B":3,"a":2,"b":1})");
}

TEST(JsonReader, integers_are_told_from_floats_and_ranges_are_checked)
{
    struct Case {
        char const* text;
        bool ok;
        int expected;
    };
    // Narrowed to 16 bits without a check, -1 and the largest 64-bit value would both become
    // 65535, and 65536 would become 0, all within range. The check must therefore come before the
    // conversion.
    Case const cases[] = {
        { R"({"n":7})", true, 7 },
        { R"({"n":1.0})", false, 0 },
        { R"({"n":"7"})", false, 0 },
        { R"({"n":-1})", false, 0 },
        { R"({"n":65536})", false, 0 },
        { R"({"n":18446744073709551615})", false, 0 },
        { R"({"n":65535})", true, 65535 },
    };
    for (auto const& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        auto n = ObjectReader(*doc).integer<std::uint16_t>("n", 0, 65535);
        EXPECT_EQ(bool(n), c.ok) << c.text;
        if (c.ok && n) {
            EXPECT_EQ(*n, c.expected);
        }
    }
}

TEST(JsonReader, absent_null_and_wrong_types)
{
    auto doc = parse(R"({"s":"x","z":null,"o":{"k":true}})");
    ASSERT_TRUE(doc);
    ObjectReader reader { *doc };
    EXPECT_EQ(*reader.string_or("missing", "fallback"), "fallback");
    EXPECT_FALSE(reader.string_or("z", "fallback")) << "null is not absent";
    // Two layers are involved: the read succeeds, and the optional inside it is empty because the
    // field is null.
    EXPECT_FALSE(reader.nullable_string("z")->has_value());
    EXPECT_EQ(**reader.nullable_string("s"), "x");
    auto inner = reader.object("o");
    ASSERT_TRUE(inner);
    auto bad = inner->string("k");
    ASSERT_FALSE(bad);
    // The nested reader remembers where it came from, so the error gives the path o.k and not just
    // k.
    EXPECT_EQ(bad.error().message, "\"o.k\" must be a string, not a boolean.");
    EXPECT_EQ(reader.string("nope").error().message, "The field \"nope\" is missing.");
}

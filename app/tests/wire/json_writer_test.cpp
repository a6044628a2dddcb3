/*
 * Pins the exact text that the number formatters and JsonWriter produce, character by character.
 * The number tests call the formatters directly, while the writer tests chain calls on one
 * JsonWriter and then compare the text it has gathered. Numbers JSON cannot express are expected
 * as null.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <hostwarden/wire/json_writer.h>
#include <limits>

namespace json_writer_test {

using namespace hostwarden::wire;

TEST(JsonWriter, doubles_take_their_shortest_form_and_whole_values_keep_a_fraction)
{
    struct Case {
        double value;
        char const* text;
    };
    // The literal 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is already
    // 9007199254740992.0 before formatting.
    Case const cases[] = {
        { 10.0, "10.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 100000.0, "100000.0" },
        { 24370498.0, "24370498.0" },
        { 1700000000123.0, "1700000000123.0" },
        { 0.1, "0.1" },
        { 31.9, "31.9" },
        { 1e16, "1e16" },
        { 1234567890123456.0, "1234567890123456.0" },
        { 1.5e300, "1.5e300" },
        { 0.001234, "0.001234" },
        { 1e-7, "1e-7" },
        { -2.5, "-2.5" },
        { 9007199254740993.0, "9007199254740992.0" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(JsonWriter, single_precision_values_print_their_own_shortest_digits)
{
    // Widened to double, 0.1f is 0.10000000149011612, so these digits must be found in single
    // precision.
    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(42.5f), "42.5");
    EXPECT_EQ(format_f32(100.0f), "100.0");
    EXPECT_EQ(format_f32(0.0f), "0.0");
    EXPECT_EQ(format_f32(std::nanf("")), "null");
}

TEST(JsonWriter, failure_texts_show_doubles_in_plain_digits)
{
    EXPECT_EQ(display_f64(12.5), "12.5");
    EXPECT_EQ(display_f64(1000.0), "1000.0");
    // This is 2^64: the shortest digits are 18446744073709552, padded with zeros, where format_f64
    // already turns to an exponent at 1e16.
    EXPECT_EQ(display_f64(18446744073709551616.0), "18446744073709552000.0");
    EXPECT_EQ(display_f64(0.0001), "0.0001");
}

TEST(JsonWriter, members_keep_the_order_they_are_written_in_and_strings_are_escaped)
{
    JsonWriter out;
    out.begin_object().key("z").integer(1).key("a").begin_array().string("q\"\\\n\x01").null().boolean(false).end_array();
    out.key("m").begin_object().end_object().key("e").begin_array().end_array().end_object();
    EXPECT_EQ(out.text(), R"({"z":1,"a":["q\"\\\n\u0001",null,false],"m":{},"e":[]})");
}

TEST(JsonWriter, bytes_that_are_not_utf8_are_replaced_so_the_text_stays_json)
{
    JsonWriter out;
    // The literal is split because \xffb would be read as one hex escape.
    out.string("a\xff" "b");
    EXPECT_EQ(out.text(), "\"a\xEF\xBF\xBD" "b\"");
}

} // namespace json_writer_test

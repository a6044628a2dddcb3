/*
 * Feeds chunks to a body buffer with a byte cap and checks what is kept, when a cut is reported,
 * and how the kept bytes come out. finish() gives text together with the truncation mark, while
 * take_bytes() hands over the raw bytes.
 */
#include <gtest/gtest.h>
#include <ward/rt/http/capped_body.h>

using namespace ward::rt::http;

TEST(CappedBody, exactly_the_cap_is_whole_and_one_more_byte_is_cut)
{
    CappedBody exact { 8 };
    EXPECT_TRUE(exact.take("1234"));
    EXPECT_TRUE(exact.take("5678"));
    EXPECT_EQ(exact.finish(), (CappedText { "12345678", false }));

    CappedBody over { 8 };
    EXPECT_TRUE(over.take("1234"));
    // Four bytes of room are left for five, so 5678 is kept, 9 is dropped, and the false result
    // reports the cut.
    EXPECT_FALSE(over.take("56789"));
    EXPECT_EQ(over.finish(), (CappedText { "12345678", true }));
    EXPECT_FALSE(over.take("more")); // Once cut, nothing more is taken.
    EXPECT_EQ(over.finish().text, "12345678");
}

TEST(CappedBody, a_full_buffer_stops_at_the_next_chunk)
{
    CappedBody body { 4 };
    EXPECT_TRUE(body.take("abcd"));
    EXPECT_FALSE(body.take("e"));
    EXPECT_TRUE(body.finish().truncated);
}

TEST(CappedBody, invalid_utf8_is_replaced)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // b is one.
    Case const cases[] = {
        { "plain", "plain" },
        { "caf\xC3\xA9", "caf\xC3\xA9" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "\xE2\x82", "\xEF\xBF\xBD" },                      // A sequence cut short (as a cap may cut it).
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // A surrogate.
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },           // Overlong.
    };
    for (auto const& c : cases)
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(CappedBody, the_kept_bytes_stay_as_they_came)
{
    CappedBody body { 3 };
    using namespace std::string_view_literals;
    // The sv suffix keeps the length at four; as a plain C string the text would end at the zero
    // byte.
    EXPECT_FALSE(body.take("\xFF\x00\x80z"sv));
    auto bytes = std::move(body).take_bytes();
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], std::byte { 0xFF });
    EXPECT_EQ(bytes[1], std::byte { 0x00 });
    EXPECT_EQ(bytes[2], std::byte { 0x80 });
}

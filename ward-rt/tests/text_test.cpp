/*
 * Table-driven checks of the text helpers: trimming, comparison without case, byte sizes and
 * decimal parsing. Each loop prints its input on a mismatch, so a failing row can be told from the
 * others. The rows sit mostly at the edges, where a neighbouring byte or number must give a
 * different answer.
 */
#include <gtest/gtest.h>
#include <ward/rt/text.h>

using namespace ward::rt;

TEST(AsciiText, trims_ascii_white_space_only)
{
    struct Case {
        std::string_view text;
        std::string_view space;
        std::string_view trimmed;
    };
    // In the last row the vertical tab is not in the given set, so trimming from the right removes
    // the space and stops there, leaving "sid=abc\v".
    Case const cases[] = {
        { " \t\r\n\f\vkey = value \t\r\n\f\v", ascii_space, "key = value" },
        { "   ", ascii_space, "" },
        { "", ascii_space, "" },
        { "\xc2\xa0x\xc2\xa0", ascii_space, "\xc2\xa0x\xc2\xa0" }, // No-break space is Unicode's, not ASCII's.
        { " \tsid=abc\v ", " \t", "sid=abc\v" },                   // HTTP's optional white space: spaces and tabs.
    };
    for (auto const& c : cases)
        EXPECT_EQ(trim_ascii_space(c.text, c.space), c.trimmed) << c.text;
}

TEST(AsciiText, compares_ascii_letters_without_case_and_every_other_byte_exactly)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The bracket and at-sign rows catch folding by bit 0x20 alone: '[' is 0x5B and '{' is 0x7B,
    // '@' is 0x40 and '`' is 0x60, so each pair differs only in that bit.
    Case const cases[] = {
        { "AdminPassword", "adminpassword", true },
        { "ADMINPASSWORD", "AdminPassword", true },
        { "AdminPassword", "AdminPasswor", false },
        { "\xc3\x84", "\xc3\xa4", false }, // Ä and ä: UTF-8 is compared byte for byte.
        { "[", "{", false },               // 'A'..'Z' only: '[' is 'Z' + 1.
        { "@", "`", false },
        { "", "", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;

    EXPECT_TRUE(starts_with_ignoring_ascii_case("URN:UUID:0190", "urn:uuid:"));
    // The text matches as far as it goes but ends before the prefix does, which must be false and
    // not a read past the end.
    EXPECT_FALSE(starts_with_ignoring_ascii_case("urn:uu", "urn:uuid:"));
    EXPECT_EQ(ascii_lowercase("PalServer-Linux-\xc3\x84.EXE"), "palserver-linux-\xc3\x84.exe");
}

TEST(ByteSizeText, writes_powers_of_1024_with_one_decimal)
{
    // The unit is chosen before rounding: 1073741823 is one byte short of 1 GB, so it stays in MB,
    // and 1023.999999 rounds up to "1024.0 MB".
    std::pair<std::uint64_t, std::string_view> const cases[] {
        { 0, "0 bytes" }, { 1023, "1023 bytes" }, { 1024, "1.0 KB" }, { 1536, "1.5 KB" }, { 12582912, "12.0 MB" },
        { 1048576, "1.0 MB" }, { 1073741823, "1024.0 MB" }, { 1073741824, "1.0 GB" }, { 5368709120, "5.0 GB" },
    };
    for (auto const& [bytes, text] : cases)
        EXPECT_EQ(ward::rt::byte_size_text(bytes), text) << bytes;
}

TEST(DecimalText, only_digits_with_one_optional_plus_within_the_range_are_numbers)
{
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // 4294967295 is the largest 32-bit value and one more gives nothing instead of wrapping to 0.
    // Leading zeros are accepted and do not mean octal.
    Case const cases[] = {
        { "0", 0u }, { "+1", 1u }, { "4294967295", 4294967295u }, { "0007", 7u },
        { "4294967296", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt }, { "-1", std::nullopt },
        { "++1", std::nullopt }, { " 1", std::nullopt }, { "1a", std::nullopt }, { "99999999999999999999999", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ward::rt::parse_u32(c.text), c.value) << c.text;
    // The same edge for 64 bits: the largest value parses and the next one does not.
    EXPECT_EQ(ward::rt::parse_u64("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(ward::rt::parse_u64("18446744073709551616"), std::nullopt);
}

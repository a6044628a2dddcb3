#include <gtest/gtest.h>
#include <ward/core/catalog/check.h>

namespace ward::core::catalog {
namespace {

using ini::IniValue;

TEST(TypedValueFor, reads_texts_by_the_rules_and_the_keys_catalog_type)
{
    auto const& store = force_settings_catalog();
    struct Case {
        std::string_view key;
        std::string_view text;
        IniValue expected;
    };
    Case const cases[] = {
        { "Unknown", "TRUE", IniValue::of_bool(true) },
        { "Unknown", "false", IniValue::of_bool(false) },
        { "Unknown", "+42", IniValue::of_int(42) },
        { "Unknown", "-7", IniValue::of_int(-7) },
        { "Unknown", "99999999999999999999", IniValue::of_float(1e20) },
        { "Unknown", "+0.5", IniValue::of_float(0.5) },
        { "Unknown", "1e3", IniValue::of_float(1000) },
        { "Unknown", "inf", IniValue::quoted("inf") },
        { "Unknown", "NaN", IniValue::quoted("NaN") },
        { "Unknown", " 1", IniValue::quoted(" 1") },
        { "Unknown", "+-1", IniValue::quoted("+-1") },
        { "Unknown", "-", IniValue::quoted("-") },
        { "Unknown", "", IniValue::quoted("") },
        // A key the catalog does not know keeps a balanced parenthesised value as its tuple.
        { "Unknown", "(a,b)", IniValue::tuple("a,b") },
        { "Unknown", "((Steam,1),(Xbox,2))", IniValue::tuple("(Steam,1),(Xbox,2)") },
        { "Unknown", "()", IniValue::tuple("") },
        { "Unknown", "(a))(", IniValue::quoted("(a))(") },
        { "Unknown", "(a", IniValue::quoted("(a") },
        { "ServerDescription", "(a,b)", IniValue::quoted("(a,b)") },
        { "ExpRate", "2", IniValue::of_float(2) },
        { "DropItemMaxNum", "2", IniValue::of_int(2) },
        { "bIsPvP", "true", IniValue::of_bool(true) },
        // Text settings keep whatever the operator typed as text.
        { "AdminPassword", "123456", IniValue::quoted("123456") },
        { "ServerName", "2024", IniValue::quoted("2024") },
        { "ServerDescription", "true", IniValue::quoted("true") },
        { "CrossplayPlatforms", "(Steam,Xbox)", IniValue::tuple("Steam,Xbox") },
        { "CrossplayPlatforms", "(Steam))(", IniValue::quoted("(Steam))(") },
        // The file's quoted form of a text is that text, for any key; a quote inside stays and is refused on writing.
        { "ServerName", "\"My server\"", IniValue::quoted("My server") },
        { "ServerDescription", "\"\"", IniValue::quoted("") },
        { "Unknown", "\"123\"", IniValue::quoted("123") },
        { "ServerName", "\"a\"b\"", IniValue::quoted("\"a\"b\"") },
        { "ServerName", "\"", IniValue::quoted("\"") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(typed_value_for(c.text, find_catalog_entry(store, c.key)), c.expected) << c.key << " = " << c.text;
}

// A whole number too large for an int setting is named as the operator sent it; any other text, or a key of
// another type, is left to the document's check.
TEST(OversizedWholeNumber, names_the_sent_text_with_the_entrys_range_or_the_64_bit_one)
{
    CatalogEntry ranged;
    ranged.key = "ServerPlayerMaxNum";
    ranged.value_type = ValueType::Int;
    ranged.range = RangeSpec { .min = 1.0, .max = 32.0 };
    CatalogEntry open = ranged;
    open.key = "DropItemMaxNum";
    open.range.reset();
    CatalogEntry real = ranged;
    real.value_type = ValueType::Float;
    struct Case {
        std::string_view text;
        CatalogEntry const* entry;
        std::optional<std::string> finding;
    } const cases[] {
        { "100000000000000000000", &ranged, "ServerPlayerMaxNum: 100000000000000000000 is outside the allowed range (Some(1.0)..=Some(32.0))" },
        { "+9223372036854775808", &ranged, "ServerPlayerMaxNum: +9223372036854775808 is outside the allowed range (Some(1.0)..=Some(32.0))" },
        { "-9223372036854775809", &open, "DropItemMaxNum: -9223372036854775809 is outside the range a whole-number setting can hold "
                                         "(-9223372036854775808..=9223372036854775807)" },
        { "9223372036854775807", &ranged, std::nullopt },
        { "1e20", &ranged, std::nullopt },
        { "100000000000000000000.5", &ranged, std::nullopt },
        { "-", &ranged, std::nullopt },
        { "100000000000000000000", &real, std::nullopt },
        { "100000000000000000000", nullptr, std::nullopt },
    };
    for (auto const& c : cases) {
        auto finding = oversized_whole_number(c.text, c.entry);
        EXPECT_EQ(finding ? std::optional { violation_text(*finding) } : std::nullopt, c.finding) << c.text;
        if (finding) {
            EXPECT_TRUE(blocks_save(*finding)) << c.text;
        }
    }
}

TEST(CatalogViolations, print_bounds_and_hide_passwords)
{
    EXPECT_EQ(violation_text(OutOfRange { "ServerPlayerMaxNum", "40", 1.0, 32.0 }),
              "ServerPlayerMaxNum: 40 is outside the allowed range (Some(1.0)..=Some(32.0))");
    EXPECT_EQ(violation_text(OutOfRange { "ExpRate", "-0.500000", 0.0, std::nullopt }), "ExpRate: -0.500000 is outside the allowed range (Some(0.0)..=None)");
    EXPECT_EQ(violation_text(TypeMismatch { "ServerPlayerMaxNum", ValueType::Int, R"("many")" }), R"(ServerPlayerMaxNum: expected a Int value, got "many")");
    EXPECT_EQ(violation_text(TypeMismatch { "adminpassword", ValueType::String, "(hunter2)" }), "adminpassword: expected a String value, got <redacted>");
    EXPECT_EQ(violation_text(NotInCatalog { "Mine" }), "Mine: not in the settings catalog (will still be written)");
    EXPECT_EQ(bound_text(0.1), "0.1");
    EXPECT_EQ(bound_text(65535), "65535.0");
}

} // namespace
} // namespace ward::core::catalog

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ward/core/ini/doc.h>
#include <ward/rt/log.h>

using namespace ward::core;
using namespace ward::core::ini;

namespace {

IniDoc parsed(std::string_view text)
{
    auto doc = parse_settings_ini(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
    return doc ? std::move(*doc) : IniDoc {};
}

std::string refusal(std::string_view text)
{
    auto doc = parse_settings_ini(text);
    EXPECT_FALSE(doc) << "parsed: " << text;
    return doc ? std::string() : doc.error().text();
}

} // namespace

TEST(IniParse, round_trips_the_shapes_a_settings_file_takes)
{
    std::string_view const cases[] = {
        "OptionSettings=()",
        "OptionSettings=( )",
        "[/Script/Pal.PalGameWorldSettings]\r\nOptionSettings=(Difficulty=None,ServerName=\"My server\")\r\n",
        "; comment\n[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(A=1, B = \"x,y\" ,C=(1,(2,3)))\n\n; after\n",
        "  optionsettings =  (A=1)",
        "OptionSettings=(A=1) ; note\n",
        "OptionSettings=(A=x))",
        "OptionSettings=(A=,B=  ,C=True)\n",
        "OptionSettings=(\u00a0A=1\u3000)\n",
        "OptionSettings=(CrossplayPlatforms=(Steam,Xbox,PS5,Mac),ExpRate=1.000000)",
    };
    for (auto text : cases)
        EXPECT_EQ(render_ini_document(parsed(text)), text);
}

TEST(IniParse, splits_entries_with_their_white_space)
{
    auto doc = parsed("OptionSettings=(A=1, B = \"x,y\" ,C=(1,(2,3)))\n");
    ASSERT_EQ(doc.entries.size(), 3u);
    EXPECT_EQ(doc.entries[1].lead, " ");
    EXPECT_EQ(doc.entries[1].key, "B");
    EXPECT_EQ(doc.entries[1].separator, " = ");
    EXPECT_EQ(doc.entries[1].value, "\"x,y\"");
    EXPECT_EQ(doc.entries[1].tail, " ");
    EXPECT_EQ(doc.entries[2].value, "(1,(2,3))");
    EXPECT_EQ(doc.prefix, "OptionSettings=(");
    EXPECT_EQ(doc.suffix, ")\n");
    ASSERT_TRUE(doc.entries[0].span);
    EXPECT_EQ(doc.entries[0].span->first, 18u);

    auto empty = parsed("OptionSettings=()");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.empty_body, "");
    EXPECT_EQ(parsed("OptionSettings=( )").empty_body, " ");
}

TEST(IniParse, keeps_text_after_the_list_and_warns)
{
    ward::rt::log::Capture capture;
    auto doc = parsed("OptionSettings=(A=1) ; note");
    EXPECT_EQ(doc.suffix, ") ; note");
    auto events = capture.events_for("ward_core::ini::parse");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "unexpected text after the OptionSettings list; preserving it verbatim");
    EXPECT_EQ(events[0].field("trailing"), " ; note");
}

TEST(IniParse, refuses_doubtful_files_naming_the_byte)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    Case const cases[] = {
        { "[Section]\n", "invalid spec: PalWorldSettings.ini: no `OptionSettings=(…)` line found — refusing to treat this as an empty settings file" },
        { "OptionSettingsX=(A=1)\n", "invalid spec: PalWorldSettings.ini: no `OptionSettings=(…)` line found — refusing to treat this as an empty settings file" },
        { "OptionSettings=A", "invalid spec: PalWorldSettings.ini: OptionSettings value is not a parenthesized list — refusing to guess its meaning at byte offset 15" },
        { "OptionSettings= x (A=1)", "invalid spec: PalWorldSettings.ini: unexpected text \" x \" between `OptionSettings=` and `(` at byte offset 15" },
        { "OptionSettings=(A=x\"y)", "invalid spec: PalWorldSettings.ini: unterminated quoted string in OptionSettings — the line ends inside a `\"` at byte offset 19" },
        { "OptionSettings=(A=(1,2)\nB", "invalid spec: PalWorldSettings.ini: unbalanced parentheses in OptionSettings — the line ends before the closing `)` at byte offset 23" },
        { "OptionSettings=(A=1,,B=2)", "invalid spec: PalWorldSettings.ini: OptionSettings entry \"\" has no `=` separator at byte offset 20" },
        { "OptionSettings=(A=1,)", "invalid spec: PalWorldSettings.ini: OptionSettings entry \"\" has no `=` separator at byte offset 20" },
        { "OptionSettings=( =1)", "invalid spec: PalWorldSettings.ini: OptionSettings entry has an empty key at byte offset 16" },
        { "OptionSettings=(My Key=1)", "invalid spec: PalWorldSettings.ini: invalid character ' ' in OptionSettings key \"My Key\" at byte offset 16" },
        { "OptionSettings=(A=\"x\"y)", "invalid spec: PalWorldSettings.ini: quoted setting value \"\\\"x\\\"y\" is not terminated by a `\"` at byte offset 18" },
        { "OptionSettings=(A=\"a\"\"b\")", "invalid spec: PalWorldSettings.ini: quoted setting value \"\\\"a\\\"\\\"b\\\"\" contains an embedded `\"`; Hostwarden will not guess an escaping scheme the server may not honour at byte offset 18" },
        { "OptionSettings=(A=x\"y\")", "invalid spec: PalWorldSettings.ini: unquoted setting value \"x\\\"y\\\"\" contains a `\"` at byte offset 18" },
        { "OptionSettings=(A=(1,2)x)", "invalid spec: PalWorldSettings.ini: unexpected text after the tuple in setting value \"(1,2)x\" at byte offset 23" },
        { "OptionSettings=(A=x(y))", "invalid spec: PalWorldSettings.ini: unquoted setting value \"x(y)\" contains a stray '(' at byte offset 18" },
        { "OptionSettings=(A=\tx\x01(y))", "invalid spec: PalWorldSettings.ini: unquoted setting value \"x\\u{1}(y)\" contains a stray '(' at byte offset 19" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(IniParse, refuses_a_second_option_settings_line_at_its_start)
{
    std::string text = "[S]\nOptionSettings=(A=1)\n; x\n  optionSETTINGS =(B=2)\n";
    auto message = refusal(text);
    EXPECT_TRUE(message.starts_with("invalid spec: PalWorldSettings.ini: a second `OptionSettings=` line starts at byte offset 29. Hostwarden will not read"))
        << message;
}

TEST(IniParse, never_quotes_a_password_in_a_refusal)
{
    for (std::string_view key : { "AdminPassword", "serverpassword" }) {
        std::string text = "OptionSettings=(" + std::string(key) + "=\"hunter\"\"2\")";
        auto message = refusal(text);
        EXPECT_EQ(message.find("hunter"), std::string::npos) << message;
        EXPECT_NE(message.find("<redacted>"), std::string::npos) << message;
    }
}

TEST(IniParse, duplicate_keys_read_the_last_occurrence_and_warn)
{
    ward::rt::log::Capture capture;
    auto doc = parsed("OptionSettings=(A=1,B=2,A=3)");
    EXPECT_EQ(ini_get_int(doc, "A"), 3);
    auto events = capture.events_for("ward_core::ini::doc");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("first_index"), "0");
    EXPECT_EQ(events[0].field("duplicate_index"), "2");
    ASSERT_TRUE(set_ini_value(doc, "A", IniValue::of_int(9)));
    EXPECT_EQ(render_ini_document(doc), "OptionSettings=(A=1,B=2,A=9)");
    EXPECT_EQ(find_duplicate_keys(doc), std::vector<std::string> { "A" });
}

TEST(IniValue, classifies_raw_values)
{
    struct Case {
        std::string_view raw;
        IniValue expected;
    };
    Case const cases[] = {
        { "True", IniValue::of_bool(true) },
        { "False", IniValue::of_bool(false) },
        { "true", IniValue::bare("true") },
        { "10", IniValue::of_int(10) },
        { "-1", IniValue::of_int(-1) },
        { "+10", IniValue::bare("+10") },
        { "007", IniValue::bare("007") },
        { "-0", IniValue::bare("-0") },
        { "99999999999999999999", IniValue::bare("99999999999999999999") },
        { "1.000000", IniValue::of_float(1.0) },
        { "-0.500000", IniValue::of_float(-0.5) },
        { "15000.000000", IniValue::of_float(15000.0) },
        { "1.0", IniValue::bare("1.0") },
        { "1e5", IniValue::bare("1e5") },
        { "NaN", IniValue::bare("NaN") },
        { "\"\"", IniValue::quoted("") },
        { "\"My server\"", IniValue::quoted("My server") },
        { "()", IniValue::tuple("") },
        { "(Steam,Xbox)", IniValue::tuple("Steam,Xbox") },
        { "", IniValue::bare("") },
        { "\"", IniValue::bare("\"") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_ini_value(c.raw), c.expected) << c.raw;
}

TEST(IniGetters, read_leniently_by_type)
{
    auto doc = parsed("OptionSettings=(A=007,B=+5,C=-9223372036854775808,D=9223372036854775808,E=1.0,F=,"
                      "G=\"My server\",H=(a,b),I=TRUE,J=false,K=1,L=\"\")");
    EXPECT_EQ(ini_get_int(doc, "A"), 7);
    EXPECT_EQ(ini_get_int(doc, "B"), 5);
    EXPECT_EQ(ini_get_int(doc, "C"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ini_get_int(doc, "D"), std::nullopt);
    EXPECT_EQ(ini_get_int(doc, "E"), std::nullopt);
    EXPECT_EQ(ini_get_int(doc, "F"), std::nullopt);
    EXPECT_EQ(ini_get_int(doc, "missing"), std::nullopt);
    EXPECT_EQ(ini_get_str(doc, "G"), "My server");
    EXPECT_EQ(ini_get_str(doc, "H"), std::nullopt);
    EXPECT_EQ(ini_get_str(doc, "A"), "007");
    EXPECT_EQ(ini_get_str(doc, "F"), "");
    EXPECT_EQ(ini_get_str(doc, "L"), "");
    EXPECT_EQ(ini_get_bool(doc, "I"), true);
    EXPECT_EQ(ini_get_bool(doc, "J"), false);
    EXPECT_EQ(ini_get_bool(doc, "K"), std::nullopt);
    EXPECT_EQ(ini_get_str(doc, "g"), std::nullopt) << "keys are case-sensitive";
}

TEST(IniSet, replaces_only_the_value_text)
{
    auto doc = parsed("OptionSettings=(A = 1 , B=2)\n");
    ASSERT_TRUE(set_ini_value(doc, "A", IniValue::of_float(0.1)));
    EXPECT_EQ(render_ini_document(doc), "OptionSettings=(A = 0.100000 , B=2)\n");
    EXPECT_FALSE(doc.entries[0].span);
    EXPECT_TRUE(doc.entries[1].span);
}

TEST(IniSet, appends_absent_keys_at_the_end)
{
    auto doc = parsed("OptionSettings=( )");
    ASSERT_TRUE(set_ini_value(doc, "A", IniValue::of_int(1)));
    EXPECT_EQ(render_ini_document(doc), "OptionSettings=( A=1)");
    ASSERT_TRUE(set_ini_value(doc, "servername", IniValue::quoted("x")));
    ASSERT_TRUE(set_ini_value(doc, "B", IniValue::bare("a b")));
    EXPECT_EQ(render_ini_document(doc), "OptionSettings=( A=1,servername=\"x\",B=a b)");
    EXPECT_EQ(ini_doc_lookup(doc, "B")->value, "a b");
}

TEST(IniSet, refuses_what_the_file_cannot_carry_and_leaves_the_document_alone)
{
    struct Case {
        std::string_view key;
        IniValue value;
        std::string_view message;
    };
    double const inf = std::numeric_limits<double>::infinity();
    Case const cases[] = {
        { "A", IniValue::of_float(inf), "invalid spec: PalWorldSettings.ini: float setting value inf is not finite and cannot be written" },
        { "A", IniValue::of_float(-inf), "invalid spec: PalWorldSettings.ini: float setting value -inf is not finite and cannot be written" },
        { "A", IniValue::of_float(std::nan("")), "invalid spec: PalWorldSettings.ini: float setting value NaN is not finite and cannot be written" },
        { "ServerName", IniValue::quoted("\"Alpha Community Server\"x"),
            "invalid spec: PalWorldSettings.ini: keep the value of \"ServerName\" between one pair of double quotes, with no '\"' inside or after them: "
            "OptionSettings cannot carry a double quote within a text." },
        { "AdminPassword", IniValue::quoted("pw\"\n"),
            "invalid spec: PalWorldSettings.ini: keep the value of \"AdminPassword\" between one pair of double quotes, with no '\"' inside or after them: "
            "OptionSettings cannot carry a double quote within a text." },
        { "A", IniValue::quoted("a\nb"), "invalid spec: PalWorldSettings.ini: string setting value contains '\\n', which cannot be represented in OptionSettings" },
        { "ServerName", IniValue::quoted("my \\o/ server\\"),
            "invalid spec: PalWorldSettings.ini: remove the backslash at the end of \"ServerName\" or put a character after it; the server reads it "
            "as escaping the closing quote, so later settings would join the value." },
        { "A", IniValue::tuple("a\rb"), "invalid spec: PalWorldSettings.ini: tuple setting value contains '\\r', which cannot be represented in OptionSettings" },
        { "ServerName", IniValue::quoted("a\x1b[2Jb"),
            "invalid spec: PalWorldSettings.ini: the value of \"ServerName\" contains the control character U+001B, which cannot be represented in OptionSettings" },
        { "A", IniValue::tuple("1,\f2"), "invalid spec: PalWorldSettings.ini: the value of \"A\" contains the control character U+000C, which cannot be represented in OptionSettings" },
        { "A", IniValue::bare("a\x7f"), "invalid spec: PalWorldSettings.ini: the value of \"A\" contains the control character U+007F, which cannot be represented in OptionSettings" },
        { "A", IniValue::bare("a\u009b"), "invalid spec: PalWorldSettings.ini: the value of \"A\" contains the control character U+009B, which cannot be represented in OptionSettings" },
        { "AdminPassword", IniValue::quoted(std::string("pw\0", 3)),
            "invalid spec: PalWorldSettings.ini: the value of \"AdminPassword\" contains the control character U+0000, which cannot be represented in OptionSettings" },
        { "A", IniValue::tuple("a)(b"), "invalid spec: PalWorldSettings.ini: tuple setting value \"a)(b\" has unbalanced parentheses" },
        { "A", IniValue::tuple("(a"), "invalid spec: PalWorldSettings.ini: tuple setting value \"(a\" has unbalanced parentheses" },
        { "A", IniValue::bare("a,b"), "invalid spec: PalWorldSettings.ini: bare setting value \"a,b\" contains ','; quote it or use a tuple instead" },
        { "A", IniValue::bare(" a"), "invalid spec: PalWorldSettings.ini: bare setting value \" a\" has leading or trailing whitespace" },
        { "A", IniValue::bare("a\u00a0"), "invalid spec: PalWorldSettings.ini: bare setting value \"a\u00a0\" has leading or trailing whitespace" },
        { "AdminPassword", IniValue::bare("p,w"), "invalid spec: PalWorldSettings.ini: bare setting value <redacted> contains ','; quote it or use a tuple instead" },
        { "", IniValue::of_int(1), "invalid spec: PalWorldSettings.ini: setting key must not be empty" },
        { "My Key", IniValue::of_int(1), "invalid spec: PalWorldSettings.ini: invalid character ' ' in setting key \"My Key\"" },
        { "Bad Key", IniValue::bare(",") , "invalid spec: PalWorldSettings.ini: bare setting value \",\" contains ','; quote it or use a tuple instead" },
    };
    for (auto const& c : cases) {
        auto doc = parsed("OptionSettings=(A=1)");
        auto result = set_ini_value(doc, c.key, c.value);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().text(), c.message);
        EXPECT_EQ(render_ini_document(doc), "OptionSettings=(A=1)");
    }
    auto doc = parsed("OptionSettings=(A=1)");
    EXPECT_TRUE(set_ini_value(doc, "A", IniValue::quoted("a\tb"))) << "a tab is text the line carries";
    EXPECT_TRUE(set_ini_value(doc, "A", IniValue::bare("")));
    EXPECT_EQ(render_ini_document(doc), "OptionSettings=(A=)");
}

TEST(IniDoc, clone_is_independent)
{
    auto doc = parsed("OptionSettings=(A=1)");
    auto copy = clone_ini_document(doc);
    ASSERT_TRUE(set_ini_value(copy, "A", IniValue::of_int(2)));
    EXPECT_EQ(ini_get_int(doc, "A"), 1);
    EXPECT_EQ(ini_get_int(copy, "A"), 2);
}

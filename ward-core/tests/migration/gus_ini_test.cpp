/*
 * Checks how a dedicated server name is put into a GameUserSettings.ini, first as a text rewrite
 * and then on disk. set_dedicated_server_name takes the old content and returns the new content or
 * an error, so its cases touch no real file; the path handed to it turns up in the refusal texts.
 * prepare_game_user_settings and write_game_user_settings go in that order, the second putting on
 * disk what the first worked out.
 */
#include <gtest/gtest.h>
#include <ward/core/migration/gus_ini.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::core::gus_ini_tests {
namespace {

using namespace ward::core::migration;
constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

TEST(GameUserSettings, rewrites_only_the_key_of_the_local_settings_section)
{
    struct Case {
        std::string_view what;
        std::string before;
        std::string after;
    };
    // The expected bytes pin the line endings. A replaced line keeps its own ending (the OLD line
    // ends in \n and stays so under a \r\n header), an inserted line follows the \n of its header
    // in the third case, and \r\n is used where there is none to copy. Section and key match
    // without case.
    Case const cases[] = {
        { "missing or empty", "", "[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=0123456789abcdef0123456789abcdef\r\n" },
        { "lower-case header, indented old key",
          "[Other]\nA=1\r\n[/script/pal.palgamelocalsettings]\r\n  dedicatedservername=OLD\nB=2",
          "[Other]\nA=1\r\n[/script/pal.palgamelocalsettings]\r\nDedicatedServerName=0123456789abcdef0123456789abcdef\nB=2" },
        { "no key in the section", "[/Script/Pal.PalGameLocalSettings]\nB=2\n",
          "[/Script/Pal.PalGameLocalSettings]\nDedicatedServerName=0123456789abcdef0123456789abcdef\nB=2\n" },
        { "a key outside the section", "[Other]\r\nDedicatedServerName=KEEP\r\nlast",
          "[Other]\r\nDedicatedServerName=KEEP\r\nlast\r\n[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=0123456789abcdef0123456789abcdef\r\n" },
        { "header without ending", "[/Script/Pal.PalGameLocalSettings]",
          "[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=0123456789abcdef0123456789abcdef\r\n" },
        { "UTF-8 byte-order mark", "\xEF\xBB\xBF[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=x\r\n",
          "\xEF\xBB\xBF[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=0123456789abcdef0123456789abcdef\r\n" },
    };
    for (auto const& c : cases) {
        auto out = set_dedicated_server_name(c.before, guid, "/x/GameUserSettings.ini");
        ASSERT_TRUE(out) << c.what << ": " << out.error().text();
        EXPECT_EQ(*out, c.after) << c.what;
    }
}

TEST(GameUserSettings, refuses_utf16_and_invalid_utf8_naming_why)
{
    struct Case {
        std::string content;
        std::string_view expected;
    };
    // The explicit length 4 keeps the NUL bytes, at which a std::string built from a plain literal
    // would stop. In the last case "[ok]\n" fills offsets 0 to 4, so the lead byte C3, followed by
    // "(" instead of a continuation byte, is reported at 5.
    Case const cases[] = {
        { std::string("\xFE\xFF\0[", 4), "/x/G.ini is UTF-16BE (it starts with the byte-order mark FE FF), not UTF-8." },
        { std::string("\xFF\xFE[\0", 4), "/x/G.ini is UTF-16LE (it starts with the byte-order mark FF FE), not UTF-8." },
        { std::string("[\0a\0", 4), "/x/G.ini is UTF-16 with no byte-order mark (it contains NUL bytes, which a text ini never does), not UTF-8." },
        { "[ok]\n\xC3(", "/x/G.ini: not valid UTF-8 at byte offset 5" },
    };
    for (auto const& c : cases) {
        auto out = set_dedicated_server_name(c.content, guid, "/x/G.ini");
        ASSERT_FALSE(out) << c.expected;
        EXPECT_TRUE(out.error().text().starts_with("invalid spec: " + std::string { c.expected })) << out.error().text();
    }
}

TEST(GameUserSettings, a_missing_file_is_written_new_and_no_temporary_is_left)
{
    ward::testing::TempDir temp;
    // The test itself creates no Config/LinuxServer, so the parent folders have to come from the
    // calls below.
    auto path = temp / "Config/LinuxServer/GameUserSettings.ini";
    auto prepared = prepare_game_user_settings(path, guid);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_TRUE(prepared->created);
    auto written = write_game_user_settings(*prepared);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_TRUE(*written);
    EXPECT_EQ(ward::testing::read_text(path), prepared->content);
    // Comparing the whole folder listing exposes a leftover temporary whatever its name is.
    EXPECT_EQ(ward::testing::names_in(path.parent_path()), std::vector<std::string> { "GameUserSettings.ini" });
}

} // namespace
} // namespace ward::core::gus_ini_tests

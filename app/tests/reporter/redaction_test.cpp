#include <gtest/gtest.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <latch>
#include <thread>

namespace hostwarden::reporter {
namespace {

struct Redaction : ::testing::Test {
    void SetUp() override
    {
        forget_player_names();
        replace_configured_webhooks({});
    }
    void TearDown() override { SetUp(); }
};

TEST_F(Redaction, each_pass_hides_what_it_is_for_and_nothing_else)
{
    std::vector<RedactionValue> const fixed {
        { "/home/alice", "<profile>" },
        { "/home/alice/.local/share/com.hostwarden.app", "<data_root>" },
        { "bob", "<user>" },
        { "gamebox", "<host>" },
    };
    std::vector<std::string> const players { "Zed", "Kai_9" };
    remember_player_names(players);
    replace_configured_webhooks({ "https://discord.com/api/webhooks/1/tok" });

    struct Case {
        char const* what;
        std::string text;
        std::string expected;
    } const cases[] {
        { "empty text", "", "" },
        { "no candidates", "server started on port 8211", "server started on port 8211" },
        // Pass 1: known values.
        { "the longest needle wins", "/home/alice/.local/share/com.hostwarden.app/logs", "<data_root>/logs" },
        { "the profile alone", "cd /home/alice/games", "cd <profile>/games" },
        { "letter case is ignored", "on GAMEBOX now", "on <host> now" },
        { "a long needle matches inside a word", "xgameboxy", "x<host>y" },
        { "a short needle needs boundaries", "bob, bobby, abob, bob_", "<user>, bobby, abob, <user>_" },
        { "players need boundaries", "Zed joined; Zedd left; _zed_ 'zed'", "<player> joined; Zedd left; _<player>_ '<player>'" },
        { "a player next to a digit stays", "Kai_9 and Kai_91", "<player> and Kai_91" },
        { "a configured webhook", "posting to https://discord.com/api/webhooks/1/tok failed", "posting to <webhook> failed" },
        // Pass 2: password values.
        { "after an equals sign", "AdminPassword=hunter2 next", "AdminPassword=<secret> next" },
        { "after a colon with spaces", "server_password : hunter2,", "server_password : <secret>," },
        { "in double quotes", "ServerPassword=\"two words\"", "ServerPassword=\"<secret>\"" },
        { "in single quotes", "adminpassword='x y'", "adminpassword='<secret>'" },
        { "an empty quoted value", "AdminPassword=\"\" rest", "AdminPassword=\"\" rest" },
        { "an empty unquoted value", "AdminPassword=,x", "AdminPassword=,x" },
        { "no separator", "AdminPassword hunter2", "AdminPassword hunter2" },
        { "an underscore bounds the key", "my_adminpassword=hunter2", "my_adminpassword=hunter2" },
        { "a letter bounds the key", "xAdminPassword=hunter2", "xAdminPassword=hunter2" },
        { "the value ends at a bracket", "{AdminPassword=abc}", "{AdminPassword=<secret>}" },
        { "an unclosed quote runs to the end", "AdminPassword=\"abc", "AdminPassword=\"<secret>" },
        // Pass 3: user-profile paths.
        { "a drive path", "C:\\Users\\Carol\\AppData", "C:\\<redacted-user>\\AppData" },
        { "another drive with forward slashes", "d://users/Carol/x/y", "C:\\<redacted-user>/x/y" },
        { "a spaced name with a separator after it", "C:\\Users\\Carol Ann\\x", "C:\\<redacted-user>\\x" },
        { "a spaced name at the end", "C:\\Users\\Carol Ann", "C:\\<redacted-user> Ann" },
        { "a spaced name at a line end", "C:\\Users\\Carol Ann\nnext", "C:\\<redacted-user> Ann\nnext" },
        { "a segment ends before another drive", "C:\\Users\\CarolD:\\x", "C:\\<redacted-user>D:\\x" },
        { "an empty segment", "C:\\Users\\\"", "C:\\Users\\\"" },
        { "a /home path", "open /home/dave/x.txt", "open /home/<redacted-user>/x.txt" },
        { "a /home path with a spaced name at the end", "/home/d ave", "/home/<redacted-user> ave" },
        { "a bare /home", "/home/", "/home/" },
        // Pass 4: UNC hosts.
        { "a host and a share", "\\\\nas\\share\\x", "\\\\<redacted>\\share\\x" },
        { "a host alone", "at \\\\nas: gone", "at \\\\<redacted>: gone" },
        { "a host at the end", "\\\\nas", "\\\\<redacted>" },
        { "two backslashes with no host", "\\\\ x", "\\\\ x" },
        // Pass 5: URLs.
        { "user information", "see https://u:p@example.com/x?y end", "see https://<redacted> end" },
        { "a path", "GET http://example.com/api/v1?k=v", "GET http://example.com/<redacted>" },
        { "a lone slash", "(https://example.com/)", "(https://example.com/<redacted>)" },
        { "a bare host", "https://example.com, then", "https://example.com, then" },
        { "a fragment", "https://example.com#top", "https://example.com/<redacted>" },
        // Pass 6: UUIDs.
        { "a UUID", "id 0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b.", "id <uuid>." },
        { "upper case", "0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B", "<uuid>" },
        { "a hex digit before", "a0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "a0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b" },
        { "a hex digit after", "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7bf", "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7bf" },
        { "a non-hex letter after", "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7bz", "<uuid>z" },
        // Text outside ASCII passes whole.
        { "multibyte text", "caf\xC3\xA9 Zed \xE2\x82\xAC AdminPassword=\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
          "caf\xC3\xA9 <player> \xE2\x82\xAC AdminPassword=<secret> \xF0\x9F\x98\x80" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_report_text(c.text, fixed), c.expected) << c.what;
}

// Holds a list from another thread, as a writer would, for the life of the object.
template<typename Hold>
class HeldElsewhere {
public:
    explicit HeldElsewhere(Hold hold)
        : m_thread([this, hold] {
            auto lock = hold();
            m_held.count_down();
            m_release.wait();
        })
    {
        m_held.wait();
    }
    ~HeldElsewhere()
    {
        m_release.count_down();
        m_thread.join();
    }

private:
    std::latch m_held { 1 };
    std::latch m_release { 1 };
    std::thread m_thread;
};

TEST_F(Redaction, a_list_held_by_its_writer_is_left_out)
{
    std::vector<std::string> const players { "Zed" };
    remember_player_names(players);
    replace_configured_webhooks({ "https://hooks.example/abc" });
    std::string const text = "Zed posted to https://hooks.example/abc";
    {
        HeldElsewhere held { &hold_player_names };
        EXPECT_EQ(redact_report_text(text, {}), "Zed posted to <webhook>");
    }
    {
        HeldElsewhere held { &hold_configured_webhooks };
        EXPECT_EQ(redact_report_text(text, {}), "<player> posted to https://hooks.example/<redacted>");
    }
    EXPECT_EQ(redact_report_text(text, {}), "<player> posted to <webhook>");
}

TEST(RedactionValues, short_values_are_dropped_after_trimming)
{
    std::vector<RedactionValue> values;
    push_redaction_value(values, "  ab  ", "<user>");
    push_redaction_value(values, " a ", "<user>");
    push_redaction_value(values, "", "<host>");
    EXPECT_EQ(values, (std::vector<RedactionValue> { { "ab", "<user>" } }));
}

} // namespace
} // namespace hostwarden::reporter

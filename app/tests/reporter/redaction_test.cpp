#include <gtest/gtest.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <ward/api/rest_client.h>
#include <latch>
#include <thread>

namespace hostwarden::reporter {
namespace {

struct Redaction : ::testing::Test {
    void SetUp() override
    {
        forget_player_names();
        replace_configured_webhooks({});
        forget_known_secrets();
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
        { "after an equals sign, to the line's end", "AdminPassword=hunter2 next\nServerName=x", "AdminPassword=<secret>\nServerName=x" },
        { "after a colon with spaces", "server_password : hunter2,", "server_password : <secret>" },
        { "in double quotes", "ServerPassword=\"two words\"", "ServerPassword=\"<secret>\"" },
        { "in single quotes", "adminpassword='x y'", "adminpassword='<secret>'" },
        { "an empty quoted value", "AdminPassword=\"\" rest", "AdminPassword=\"\" rest" },
        { "an empty unquoted value", "AdminPassword= ", "AdminPassword= " },
        { "a value on the next line", "AdminPassword=\nx", "AdminPassword=\n<secret>" },
        { "no separator", "AdminPassword hunter2", "AdminPassword hunter2" },
        { "a key with a prefix", "my_adminpassword=hunter2", "my_adminpassword=<secret>" },
        { "a key with a letter before it", "xAdminPassword=hunter2", "xAdminPassword=<secret>" },
        { "the value runs past a bracket", "{AdminPassword=ab}c}", "{AdminPassword=<secret>" },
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
          "caf\xC3\xA9 <player> \xE2\x82\xAC AdminPassword=<secret>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_report_text(c.text, fixed), c.expected) << c.what;
}

// Every form a secret takes in a crash report's text, and the look-alikes that carry none.
TEST_F(Redaction, every_shape_of_a_secret_is_hidden_and_look_alikes_stay)
{
    struct Case {
        char const* what;
        std::string text;
        std::string expected;
    } const cases[] {
        // Keys, unquoted and quoted, in every letter case.
        { "a JSON-quoted key", R"({"admin_password":"hunter2"})", R"({"admin_password":"<secret>"})" },
        { "a JSON-quoted key with spaces", R"({ "AdminPassword" : "two words" })", R"({ "AdminPassword" : "<secret>" })" },
        { "a JSON escape inside the value", R"({"password":"a\"b c"})", R"({"password":"<secret>"})" },
        { "JSON text inside a JSON string", R"("{\"server_password\":\"hunter2\"}")", R"("{\"server_password\":\"<secret>\"}")" },
        { "a single-quoted key", "{'serverPassword': 'hunter2'}", "{'serverPassword': '<secret>'}" },
        { "password=", "login password=hunter2 ok\nnext", "login password=<secret>\nnext" },
        { "PASSWORD=", "PASSWORD=hunter2", "PASSWORD=<secret>" },
        { "pwd= in a query", "connect?user=bob&pwd=hunter2;x&page=2", "connect?user=bob&pwd=<secret>&page=2" },
        { "Pwd: with a space", "Pwd: hunter2", "Pwd: <secret>" },
        { "passwd=", "passwd=hunter2", "passwd=<secret>" },
        { "an INI line", "AdminPassword=\"hunter2\"\nServerName=\"x\"", "AdminPassword=\"<secret>\"\nServerName=\"x\"" },
        // Headers.
        { "Basic credentials", "> Authorization: Basic YWRtaW46aHVudGVyMg==\r\n> Host: x", "> Authorization: Basic <secret>\r\n> Host: x" },
        { "a bearer token", "authorization: bearer eyJhbGciOi.eyJzdWIi.c2ln", "authorization: bearer <secret>" },
        { "a header in upper case", "AUTHORIZATION: BASIC YWRtaW4=", "AUTHORIZATION: BASIC <secret>" },
        { "a proxy header", "Proxy-Authorization: Basic YWRtaW4=", "Proxy-Authorization: Basic <secret>" },
        { "a header without a scheme word", "Authorization: YWRtaW46aHVudGVyMg==", "Authorization: <secret>" },
        { "a header as a JSON member", R"({"Authorization":"Basic YWRtaW4="})", R"({"Authorization":"Basic <secret>"})" },
        // Addresses, with and without their scheme.
        { "a webhook with its scheme", "POST https://discord.com/api/webhooks/123/tok-EN", "POST https://discord.com/<redacted>" },
        { "a webhook without its scheme", "to discord.com/api/webhooks/123/tok-EN failed", "to discord.com/<redacted> failed" },
        { "a scheme-less address in upper case", "DISCORDAPP.COM/API/WEBHOOKS/1/T", "DISCORDAPP.COM/<redacted>" },
        { "a scheme-less address with a port", "url=hooks.example.org:8443/x/y", "url=hooks.example.org:8443/<redacted>" },
        { "a scheme-less address in quotes", "\"canary.discord.com/api/webhooks/1/t\"", "\"canary.discord.com/<redacted>\"" },
        { "credentials in an address", "https://admin:hunter2@example.com/x", "https://<redacted>" },
        // Keys outside the server's own, with any prefix or suffix.
        { "a key inside a longer name", "PasswordPolicy=strict", "PasswordPolicy=<secret>" },
        { "a key after an underscore", "has_password=true", "has_password=<secret>" },
        { "a key word after a letter", "nopwd=1", "nopwd=<secret>" },
        { "db_password", "db_password=pa55word", "db_password=<secret>" },
        { "rcon_password in JSON", R"({"rcon_password":"pa55word","port":25575})", R"({"rcon_password":"<secret>","port":25575})" },
        { "secret", "secret: s3cr3t-value", "secret: <secret>" },
        { "token", "token=abcd1234", "token=<secret>" },
        { "api_key", "api_key = k-123456", "api_key = <secret>" },
        { "apiKey in JSON", R"({"apiKey": "k-123456"})", R"({"apiKey": "<secret>"})" },
        { "X-Api-Key header", "X-Api-Key: k-123456\r\n", "X-Api-Key: <secret>\r\n" },
        { "the bridge's token header", "X-Hostwarden-Token: 0123abcd\r\nHost: x", "X-Hostwarden-Token: <secret>\r\nHost: x" },
        { "auth_token", "auth_token=t0k3n", "auth_token=<secret>" },
        { "a dotted key", "spring.datasource.password=pa55word", "spring.datasource.password=<secret>" },
        { "an option", "steamcmd --token=abcd1234", "steamcmd --token=<secret>" },
        // Unquoted values run to their end, whatever punctuation a password holds.
        { "a semicolon", "AdminPassword=pa;s3cr3t", "AdminPassword=<secret>" },
        { "a comma and a bracket", "ServerPassword=a,b)c]d}e f", "ServerPassword=<secret>" },
        { "to the end of a query value", "GET /x?token=pa;s(3)&page=2#top", "GET /x?token=<secret>&page=2#top" },
        { "a JSON number", R"({"pin_password": 12345, "user": "bob"})", R"({"pin_password": <secret>, "user": "bob"})" },
        { "inside a JSON string", R"({"msg":"AdminPassword=pa;s3 cr3t","x":1})", R"({"msg":"AdminPassword=<secret>","x":1})" },
        { "inside an escaped JSON string", R"({"msg":"password=a\"b c","x":1})", R"({"msg":"password=<secret>","x":1})" },
        { "a log field", "INFO saved AdminPassword=pa ss;1 ok", "INFO saved AdminPassword=<secret>" },
        // Addresses written inside JSON or as a query value.
        { "a JSON-escaped webhook", R"({"url":"https:\/\/discord.com\/api\/webhooks\/1\/tok"})", R"({"url":"https:\/\/discord.com\/<redacted>"})" },
        { "a percent-encoded webhook", "?next=https%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F1%2Ftok&x=1",
          "?next=https%3A%2F%2Fdiscord.com%2F<redacted>" },
        { "percent-encoded credentials", "u=https%3A%2F%2Fadmin%3Apw%40example.com%2Fx", "u=https%3A%2F%2F<redacted>" },
        { "credentials without a scheme", "connect admin:hunter2@127.0.0.1:8212/v1/api failed", "connect <redacted> failed" },
        { "credentials without a scheme or path", "via bob:pa;ss@db.example.org", "via <redacted>" },
        // Values the program does not know, in unusual shapes.
        { "a passphrase", "passphrase=correct horse battery", "passphrase=<secret>" },
        { "a passphrase in JSON", R"({"key_passphrase":"correct horse"})", R"({"key_passphrase":"<secret>"})" },
        { "an option and its value as the next word", "PalServer.sh -adminpassword hunter2 -port=8211", "PalServer.sh -adminpassword <secret> -port=8211" },
        { "a long option and a quoted value", "tool --password 'two words' --verbose", "tool --password '<secret>' --verbose" },
        { "an option followed by another option", "tool --token --verbose", "tool --token --verbose" },
        { "a percent-encoded key", "q=%61dmin%50assword%3Dhunter2%26port%3D1", "q=%61dmin%50assword%3D<secret>%26port%3D1" },
        { "a key with encoded letters and a plain separator", "GET /x?pass%77ord=hunter2&x=1", "GET /x?pass%77ord=<secret>&x=1" },
        { "a JSON-escaped key", R"({"\u0061dminPassword":"hunter2"})", R"({"\u0061dminPassword":"<secret>"})" },
        { "a JSON-escaped key and separator", R"(msg \u0070assword\u003dhunter2\u0026x)", R"(msg \u0070assword\u003d<secret>\u0026x)" },
        { "curl -u", "curl -u admin:hunter2 http://127.0.0.1:8212/v1/api/info", "curl -u admin:<secret> http://127.0.0.1:8212/<redacted>" },
        { "curl --user=", "curl --user=admin:hunter2", "curl --user=admin:<secret>" },
        { "-u without a password", "ls -u admin", "ls -u admin" },
        { "a bare Basic credential", "sent Basic YWRtaW46aHVudGVyMg== to the server", "sent Basic <secret> to the server" },
        { "a bare Basic credential without padding", "-H 'basic YWRtaW46eHl6'", "-H 'basic <secret>'" },
        { "a webhook cut by a line break", "POST https://discord.com/api/webhooks/123/abc\ndef-ghi next", "POST https://discord.com/<redacted>\n<redacted> next" },
        { "a webhook cut by an escaped line break", R"({"m":"https:\/\/discord.com\/api\/webhooks\/1\/ab\ncd"})",
          R"({"m":"https:\/\/discord.com\/<redacted>\n<redacted>"})" },
        { "a scheme-less webhook cut by a line break", "discord.com/api/webhooks/1/ab\r\ncd", "discord.com/<redacted>\r\n<redacted>" },
        // Look-alikes that hold no secret.
        { "the word basic in prose", "basic checks passed; Basic mode on", "basic checks passed; Basic mode on" },
        { "Basic and a word that is not a credential", "Basic YWRtaW4=", "Basic YWRtaW4=" },
        { "an address that is no webhook at a line end", "see https://example.com/docs\nnext line", "see https://example.com/<redacted>\nnext line" },
        { "a key with no value", "the password is wrong", "the password is wrong" },
        { "a word in prose", "the token expired; retry", "the token expired; retry" },
        { "a name in code", "auth::check failed", "auth::check failed" },
        { "other keys", "user=bob ServerName=x port=8211", "user=bob ServerName=x port=8211" },
        { "an e-mail address", "mail bob@example.com now", "mail bob@example.com now" },
        { "a time then an at sign", "at 12:30 @home", "at 12:30 @home" },
        { "an empty quoted password", R"({"password":""})", R"({"password":""})" },
        { "the word authorization in prose", "authorization failed for the request", "authorization failed for the request" },
        { "a file path", "Pal/Saved/SaveGames/0/Level.sav", "Pal/Saved/SaveGames/0/Level.sav" },
        { "a dotted version then a slash", "read 1.2.3/x", "read 1.2.3/x" },
        { "a version number", "v0.6.3.90259 on port 8211", "v0.6.3.90259 on port 8211" },
        { "a host without a path", "connected to discord.com.", "connected to discord.com." },
        { "a dotted name inside a path", "/opt/pal.server/bin", "/opt/pal.server/bin" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_report_text(c.text, {}), c.expected) << c.what;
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

// The values the program knows are hidden however a text writes them; what merely resembles them stays.
TEST_F(Redaction, known_secrets_are_hidden_raw_escaped_or_encoded)
{
    std::vector<std::string> const passwords { "Pa;ss w/rd\"1", "abc", "", "ab\\cd\tz", "ab%cd%", "q%25w" };
    replace_instance_secrets(passwords);
    remember_session_secret("0123456789abcdef0123456789abcdef");
    remember_session_secret("xyz");
    replace_configured_webhooks({ "https://discord.com/api/webhooks/77/Tok3n-value" });
    struct Case {
        char const* what;
        std::string text;
        std::string expected;
    } const cases[] {
        { "raw", "login with Pa;ss w/rd\"1 refused", "login with <secret> refused" },
        { "another letter case", "PA;SS W/RD\"1", "<secret>" },
        { "JSON-escaped", R"({"p":"Pa;ss w\/rd\"1"})", R"({"p":"<secret>"})" },
        { "JSON unicode escapes", R"("Pa\u003bss w\u002Frd\u00221")", R"("<secret>")" },
        { "percent-encoded", "p=Pa%3Bss%20w%2Frd%221&x=1", "p=<secret>&x=1" },
        { "form-encoded, lower-case escapes", "p=Pa%3bss+w%2frd%221", "p=<secret>" },
        { "a session token", "token 0123456789abcdef0123456789abcdef used", "token <secret> used" },
        { "a webhook, JSON-escaped", R"("https:\/\/discord.com\/api\/webhooks\/77\/Tok3n-value")", R"("<webhook>")" },
        { "a webhook, percent-encoded", "u=https%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F77%2FTok3n-value", "u=<webhook>" },
        { "a webhook's token alone", "token Tok3n-value rejected", "token <secret> rejected" },
        { "a backslash and a tab, JSON-escaped", R"({"p":"ab\\cd\tz"})", R"({"p":"<secret>"})" },
        { "a backslash and a tab, raw", "p ab\\cd\tz .", "p <secret> ." },
        { "percent signs, percent-encoded", "p=ab%25cd%25&x", "p=<secret>&x" },
        { "percent signs, raw", "p ab%cd% .", "p <secret> ." },
        { "a secret that holds an escape itself, raw", "p q%25w .", "p <secret> ." },
        { "a secret that holds an escape itself, encoded", "p=q%2525w&x", "p=<secret>&x" },
        // The REST client's basic authentication of a known password, with no key or header to name it.
        { "Base64 of admin and a known password", "creds YWRtaW46YWJcY2QJeg== seen", "creds <secret> seen" },
        { "the same without its padding", "creds=YWRtaW46YWJcY2QJeg;", "creds=<secret>;" },
        // Look-alikes.
        { "part of a secret", "Pa;ss w/r and 0123456789abcdef", "Pa;ss w/r and 0123456789abcdef" },
        { "a password too short to hide by value", "abc xyz", "abc xyz" },
        { "a broken escape", "Pa%3Gss", "Pa%3Gss" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_report_text(c.text, {}), c.expected) << c.what;
}

// The characters of the Base64 of `before` + `value` + `after` that carry `value`'s bits alone: what would give
// the value away in that encoded text.
std::string characters_of_value(std::string const& before, std::string const& value, std::string const& after)
{
    auto const encoded = ward::api::base64_encode(before + value + after);
    auto const first = (before.size() * 8 + 5) / 6;
    auto const end = (before.size() + value.size()) * 8 / 6;
    return encoded.substr(first, end - first);
}

// What still leaked with the known values registered: arguments that NULs separate, as /proc/<pid>/cmdline holds
// them; the Base64 of a known value inside a longer encoded text; a webhook written as its host and its path.
TEST_F(Redaction, command_lines_encoded_values_and_split_webhooks_are_hidden)
{
    std::string const password = "p\xc3\xa4sswort-9";
    std::string const webhook = "https://hooks.example.org/services/T0/B1?key=XyZ";
    replace_instance_secrets(std::vector<std::string> { password });
    replace_configured_webhooks({ webhook });
    using namespace std::string_literals;
    struct Case {
        char const* what;
        std::string text;
        std::string expected;
    } const cases[] {
        { "an option and its value apart", "PalServer.sh\0-adminpassword\0pw\0-port=8211\0"s, "PalServer.sh\0-adminpassword\0<secret>\0-port=8211\0"s },
        { "curl -u apart", "curl\0-u\0admin:pw\0http://127.0.0.1:8212/v1/api/info"s, "curl\0-u\0admin:<secret>\0http://127.0.0.1:8212/<redacted>"s },
        { "a value before the next argument", "-AdminPassword=pw\0-port=8211"s, "-AdminPassword=<secret>\0-port=8211"s },
        { "a header as one argument", "curl\0-H\0Authorization: Basic Ym9iOnB3\0-s"s, "curl\0-H\0Authorization: Basic <secret>\0-s"s },
        { "a bare Basic and its credential apart", "curl\0Basic\0Ym9iOnB3\0"s, "curl\0Basic\0<secret>\0"s },
        { "the webhook's host and path apart", "host=hooks.example.org path=/services/T0/B1?key=XyZ sent", "host=hooks.example.org path=<webhook> sent" },
        { "the webhook's path without its query", "POST /services/T0/B1 HTTP/1.1", "POST <webhook> HTTP/1.1" },
        { "the webhook without its scheme", "to hooks.example.org/services/T0/B1?key=XyZ", "to <webhook>" },
        { "the webhook's query alone", "query key=XyZ", "query <webhook>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_report_text(c.text, {}), c.expected) << c.what;

    // Encoded inside a longer text, at each of the three byte alignments.
    struct Encoded {
        char const* what;
        std::string before;
        std::string value;
        std::string after;
    } const encoded[] {
        { "a bare Basic of another name and the password", "bob:", password, "" },
        { "the password in an encoded body", R"({"AdminPassword":")", password, R"("})" },
        { "the password after one byte", "x", password, "yz" },
        { "the webhook in an encoded body", R"({"url":")", webhook, R"("})" },
    };
    for (auto const& e : encoded) {
        auto const text = "sent Basic " + ward::api::base64_encode(e.before + e.value + e.after) + " to it";
        auto const redacted = redact_report_text(text, {});
        auto const giveaway = characters_of_value(e.before, e.value, e.after);
        EXPECT_EQ(redacted.find(giveaway.substr(0, giveaway.size() / 2)), std::string::npos) << e.what << ": " << redacted;
        EXPECT_EQ(redacted.find(giveaway.substr(giveaway.size() / 2)), std::string::npos) << e.what << ": " << redacted;
        EXPECT_TRUE(redacted.starts_with("sent Basic ")) << redacted;
        EXPECT_TRUE(redacted.ends_with(" to it")) << redacted;
    }
}

TEST_F(Redaction, the_known_secrets_held_by_their_writer_are_left_out)
{
    remember_session_secret("0123456789abcdef");
    {
        HeldElsewhere held { &hold_known_secrets };
        EXPECT_EQ(redact_report_text("t 0123456789abcdef", {}), "t 0123456789abcdef");
    }
    EXPECT_EQ(redact_report_text("t 0123456789abcdef", {}), "t <secret>");
}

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

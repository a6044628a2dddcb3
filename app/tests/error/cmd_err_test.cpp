#include <gtest/gtest.h>
#include <hostwarden/error/cmd_err.h>
#include <string>
#include <system_error>
#include <ward/core/error/core_error.h>
#include <ward/rt/log.h>

using namespace hostwarden::error;

namespace {

struct Case {
    std::string input;
    std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

TEST(RedactRestErrorBody, replaces_the_body_by_its_length_or_leaves_the_text)
{
    Case const cases[] = {
        { "api error: server returned HTTP 500: internal failure",
          "api error: server returned HTTP 500: REST error body (16 bytes) redacted" },
        // Leading whitespace of the body does not count; trailing whitespace does.
        { "server returned HTTP 401:   oops", "server returned HTTP 401: REST error body (4 bytes) redacted" },
        { "server returned HTTP 401: ab  ", "server returned HTTP 401: REST error body (4 bytes) redacted" },
        { "server returned HTTP 500:", "server returned HTTP 500: REST error body (0 bytes) redacted" },
        // Bytes, not characters.
        { "server returned HTTP 400: é", "server returned HTTP 400: REST error body (2 bytes) redacted" },
        { "server returned HTTP 500 no colon", "server returned HTTP 500 no colon" },
        { "server returned HTTP : empty status", "server returned HTTP : empty status" },
        { "server returned HTTP 5x3: body", "server returned HTTP 5x3: body" },
        // Only the first colon is tried.
        { "server returned HTTP 500 x: y: z", "server returned HTTP 500 x: y: z" },
        // Only the first marker; the second one stays inside what is dropped.
        { "server returned HTTP 502: a server returned HTTP 503: b",
          "server returned HTTP 502: REST error body (29 bytes) redacted" },
        { "no marker: at all", "no marker: at all" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_rest_error_body(c.input), c.expected) << c.input;
}

TEST(RedactPathToken, shortens_absolute_paths_in_all_their_forms)
{
    Case const cases[] = {
        { R"(C:\Users\operator\servers\w1\world\Saved)", R"(...\Saved)" },
        { R"('C:\data\app.json'.)", R"('...\app.json'.)" },
        { R"((\\nas\share\backups),)", R"((...\backups),)" },
        { "/srv/game/world", ".../world" },
        { "c:/temp/a.txt", ".../a.txt" },
        { R"(C:\games\server\)", R"(...\server)" },
        { R"(C:\)", R"(...\C:)" },
        { "\"/home/op/.local/share/com.hostwarden.app/app.json\":", "\".../app.json\":" },
        { "[{/a/b}];", "[{.../b}];" },
        { "/tmp/x\t", ".../x\t" },
        { "/mixed/dir\\file", "...\\file" },
        { "//", ".../" },
        // Not absolute paths.
        { "C:", "C:" },
        { "C:x", "C:x" },
        { R"(\\server)", R"(\\server)" },
        { "/", "/" },
        { "/tmp", "/tmp" },
        { "2024-01-01", "2024-01-01" },
        { "https://example.com/a/b", "https://example.com/a/b" },
        { "1:/x", "1:/x" },
        { "relative/path/file", "relative/path/file" },
        { "\"\"", "\"\"" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_path_token(c.input), c.expected) << c.input;
}

TEST(CleanUserErrorText, keeps_whitespace_exactly_and_shortens_each_path)
{
    Case const cases[] = {
        { "", "" },
        { "two  blanks\tand a tab", "two  blanks\tand a tab" },
        { "could not read /srv/a/app.json:\n  No such file", "could not read .../app.json:\n  No such file" },
        { "ends in blanks /x/y  ", "ends in blanks .../y  " },
        // A no-break space separates pieces like any other whitespace.
        { "at\u00a0/srv/w/x", "at\u00a0.../x" },
        { "\u3000/a/b\u3000", "\u3000.../b\u3000" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clean_user_error_text(c.input), c.expected) << c.input;
}

TEST(CleanUserErrorText, cuts_after_240_characters_with_the_marker)
{
    auto exactly = repeat("a", 240);
    EXPECT_EQ(clean_user_error_text(exactly), exactly);

    auto one_more = repeat("a", 241);
    EXPECT_EQ(clean_user_error_text(one_more), repeat("a", 240) + "  (truncated, see hostwarden.log)");

    // Characters outside ASCII count one each.
    auto wide = repeat("é", 240);
    EXPECT_EQ(clean_user_error_text(wide), wide);
    EXPECT_EQ(clean_user_error_text(wide + "é"), wide + "  (truncated, see hostwarden.log)");

    // A malformed byte counts as one character and never stalls the walk.
    auto malformed = repeat("\xff", 241);
    EXPECT_EQ(clean_user_error_text(malformed), repeat("\xff", 240) + "  (truncated, see hostwarden.log)");
    EXPECT_EQ(clean_user_error_text("\xe2\x82 /a/b"), "\xe2\x82 .../b");

    // Whitespace at the cut is removed before the marker.
    auto blanks_at_cut = repeat("a", 237) + "   b";
    EXPECT_EQ(clean_user_error_text(blanks_at_cut), repeat("a", 237) + "  (truncated, see hostwarden.log)");

    // The limit applies after shortening: a long path that shrinks brings the text under it.
    // NB: g++ 12 at -O3 reports a false -Wrestrict in this concatenation (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    auto long_path = "/" + repeat("d", 300) + "/world";
#pragma GCC diagnostic pop
    EXPECT_EQ(clean_user_error_text("missing " + long_path), "missing .../world");
}

TEST(RedactSecrets, hides_webhook_tokens_and_address_credentials)
{
    Case const cases[] = {
        { "post to https://discord.com/api/webhooks/1234/abc-DEF_9.x failed",
          "post to https://discord.com/api/webhooks/1234/<redacted> failed" },
        { "https://discordapp.com/api/v10/Webhooks/99/tok, then", "https://discordapp.com/api/v10/Webhooks/99/<redacted>, then" },
        { "http://admin:s3cret@127.0.0.1:8212/v1/api/info", "http://<redacted>@127.0.0.1:8212/v1/api/info" },
        { "a/webhooks/ b /webhooks/12 c", "a/webhooks/ b /webhooks/12 c" },
        { "https://example.com/a@b", "https://example.com/a@b" },
        { "nothing secret here", "nothing secret here" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(ToCmdErr, shows_the_cleaned_text_and_logs_the_full_one)
{
    ward::rt::log::Capture capture;
    auto long_tail = repeat("x", 300);
    auto text = to_cmd_err("settings_save", "could not write /home/op/data/app.json: " + long_tail);
    EXPECT_EQ(text, "settings_save failed: could not write .../app.json: " + repeat("x", 240 - 30)
                  + "  (truncated, see hostwarden.log)");

    auto events = capture.events_for("hostwarden_lib::error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Error);
    EXPECT_EQ(events[0].message, "command failed");
    EXPECT_EQ(events[0].field("command"), "settings_save");
    // The log keeps full paths and the full length.
    EXPECT_EQ(events[0].field("error"), "could not write /home/op/data/app.json: " + long_tail);
}

TEST(ToCmdErr, keeps_rest_bodies_and_secrets_out_of_both_the_window_and_the_log)
{
    ward::rt::log::Capture capture;
    auto text = to_cmd_err("schedule_run_now",
                           std::string { "api error: server returned HTTP 500: {\"password\":\"hunter2\"}" });
    EXPECT_EQ(text, "schedule_run_now failed: api error: server returned HTTP 500: REST error body (22 bytes) redacted");

    auto webhook = to_cmd_err("appsettings_save", "could not reach https://discord.com/api/webhooks/1/SECRETTOKEN");
    EXPECT_EQ(webhook, "appsettings_save failed: could not reach https://discord.com/api/webhooks/1/<redacted>");
    EXPECT_FALSE(capture.mentions("hunter2"));
    EXPECT_FALSE(capture.mentions("SECRETTOKEN"));
}

TEST(ToCmdErr, renders_each_error_kind_by_its_display_text)
{
    ward::rt::log::Capture capture;
    EXPECT_EQ(to_cmd_err("a", ""), "a failed: ");
    EXPECT_EQ(to_cmd_err("parse instance id", std::string_view { "not a uuid" }), "parse instance id failed: not a uuid");
    EXPECT_EQ(to_cmd_err("b", ward::core::CoreError::invalid_spec("unknown instance x")), "b failed: invalid spec: unknown instance x");
    EXPECT_EQ(to_cmd_err("c", ward::rt::Error::with_message("disk full")), "c failed: disk full");
    EXPECT_EQ(to_cmd_err("d", std::make_error_code(std::errc::permission_denied)),
              "d failed: " + std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(to_cmd_err("e", std::runtime_error("boom")), "e failed: boom");
}

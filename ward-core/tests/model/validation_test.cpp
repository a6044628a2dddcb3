/*
 * Checks the rules an instance spec must meet and the exact sentence each refusal gives. Most
 * cases start from the shared valid spec, change it and compare the text from verdict, where an
 * empty string stands for a pass. As validation reports only its first failure, several cases
 * break two rules at once to fix the order of the checks. The slug, device name, duplicate task
 * and secret key helpers are also called directly.
 */
#include "model/spec_fixture.h"
#include <functional>
#include <gtest/gtest.h>
#include <ward/core/model/validation.h>

using namespace ward::core;
using ward::core::testing::uuid_of;
using ward::core::testing::valid_spec;

namespace {

// The refusal text of a spec, or "" when it passes.
std::string verdict(InstanceSpec const& spec)
{
    auto result = validate_instance_spec(spec);
    if (result)
        return "";
    // An EXPECT rather than an ASSERT, because a fatal assertion can't be used in a function that
    // returns a value; the text is returned even if the kind is wrong.
    EXPECT_EQ(result.error().kind(), CoreErrorKind::InvalidSpec);
    return result.error().message();
}

// Tests the slug rule without a spec around it, and looks at the text only, not at the error kind.
std::string slug_verdict(std::string_view slug)
{
    auto result = check_slug(slug);
    return result ? "" : result.error().message();
}

// The shared end of the messages for a tab, a double quote and a DEL in the name; only the way the
// character is shown differs.
constexpr char const* name_rule_tail = ", which cannot be written into PalWorldSettings.ini: a name may not contain a double quote or any "
                                       "control character (including line breaks); everything else, punctuation included, is allowed";

} // namespace

TEST(Validation, the_fixture_passes)
{
    EXPECT_EQ(verdict(valid_spec()), "");
}

TEST(Validation, each_rule_refuses_with_its_sentence)
{
    struct Case {
        char const* what;
        // Receives a fresh valid spec, so what it changes is the sole cause of the refusal.
        std::function<void(InstanceSpec&)> change;
        std::string expected;
    };
    // Names are counted in characters: 32 letters of two bytes each, 64 bytes in all, still pass.
    // Three spaces are within the count but refused as blank. Zero ports are reported before
    // repeated ones, a control character in a flag before the flag's name, and a nil task id
    // before a duplicate. Flag names are compared without case, after leading spaces, dashes or a
    // slash, and up to "=" or a space, so --Players 20 is refused while -portmap=1 passes. The 30
    // to 3600 second range applies only when automatic updates are on.
    Case const cases[] = {
        { "v4 id", [](auto& s) { s.id = InstanceId { uuid_of("0190a6b2-7c3e-4d4f-8a1b-2c3d4e5f6a7b") }; }, "instance id must be a UUIDv7 minted by Hostwarden" },
        { "empty slug", [](auto& s) { s.slug = ""; }, "slug must be 1..=32 characters, got 0" },
        { "name of 32", [](auto& s) { s.name = std::string(32, 'n'); }, "" },
        { "name of 33", [](auto& s) { s.name = std::string(33, 'n'); }, "server name must contain 1..=32 characters, got 33" },
        { "name of spaces", [](auto& s) { s.name = "   "; }, "server name must contain 1..=32 characters, got 3" },
        { "name of 32 two-byte letters", [](auto& s) { s.name = ""; for (int i = 0; i < 32; ++i) s.name += "\xc3\xa9"; }, "" },
        { "name with apostrophe and Cyrillic", [](auto& s) { s.name = "Tom's \xd0\x9c\xd0\xb8\xd1\x80"; }, "" },
        { "name with tab", [](auto& s) { s.name = "a\tb"; }, std::string("server name contains '\\t'") + name_rule_tail },
        { "name with quote", [](auto& s) { s.name = "say \"hi\""; }, std::string("server name contains '\"'") + name_rule_tail },
        { "name with DEL", [](auto& s) { s.name = "a\x7f"; }, std::string("server name contains '\\u{7f}'") + name_rule_tail },
        { "relative install", [](auto& s) { s.install_dir = "palworld"; }, "install directory must be an absolute path, got palworld" },
        { "dot-relative install", [](auto& s) { s.install_dir = "./srv"; }, "install directory must be an absolute path, got ./srv" },
        { "zero port with repeats", [](auto& s) { s.ports = { 0, 8212, 8212 }; }, "game, query and REST ports must be between 1 and 65535" },
        { "game equals query", [](auto& s) { s.ports = { 8211, 8211, 8212 }; }, "game, query and REST ports must be distinct, got 8211, 8211 and 8212" },
        { "game equals rest", [](auto& s) { s.ports = { 8211, 27015, 8211 }; }, "game, query and REST ports must be distinct, got 8211, 27015 and 8211" },
        { "zero players", [](auto& s) { s.max_players = 0; }, "max players must be between 1 and 32, got 0" },
        { "33 players", [](auto& s) { s.max_players = 33; }, "max players must be between 1 and 32, got 33" },
        { "password of spaces", [](auto& s) { s.admin_password = "   "; }, "admin password must not be empty" },
        { "password with leading space", [](auto& s) { s.admin_password = " hunter2"; }, "" },
        { "password with newline", [](auto& s) { s.admin_password = "hunter\n2"; },
            "admin password contains '\\n', which cannot be written safely into PalWorldSettings.ini" },
        { "flag port=", [](auto& s) { s.extra_launch_flags = { "-port=8211" }; }, "extra launch flag -port=8211 overrides an option owned by Hostwarden" },
        { "flag --Players", [](auto& s) { s.extra_launch_flags = { "--Players 20" }; }, "extra launch flag --Players 20 overrides an option owned by Hostwarden" },
        { "flag /logformat", [](auto& s) { s.extra_launch_flags = { "/logformat=text" }; }, "extra launch flag /logformat=text overrides an option owned by Hostwarden" },
        { "flag QueryPort", [](auto& s) { s.extra_launch_flags = { "-QueryPort=1" }; }, "extra launch flag -QueryPort=1 overrides an option owned by Hostwarden" },
        { "flag publiclobby", [](auto& s) { s.extra_launch_flags = { "publiclobby" }; }, "extra launch flag publiclobby overrides an option owned by Hostwarden" },
        { "flag with leading spaces", [](auto& s) { s.extra_launch_flags = { "  -port=1" }; }, "extra launch flag   -port=1 overrides an option owned by Hostwarden" },
        { "flag portmap", [](auto& s) { s.extra_launch_flags = { "-portmap=1", "-EpicApp=PalServer" }; }, "" },
        { "flag with line break", [](auto& s) { s.extra_launch_flags = { "-port=1\n" }; }, "extra launch flag contains control character '\\n'" },
        { "zero threshold", [](auto& s) { s.rss_restart_mb = 0; }, "memory restart threshold must be greater than zero when enabled" },
        { "no threshold", [](auto& s) { s.rss_restart_mb.reset(); }, "" },
        { "nil task id before a duplicate", [](auto& s) { s.schedule[1].id = s.schedule[0].id; s.schedule.push_back({ Uuid {}, "* * * * *", TaskAction::backup(), false }); },
            "scheduled task with cron * * * * * has a nil id" },
        { "duplicate task id", [](auto& s) { s.schedule[1].id = s.schedule[0].id; },
            "instance 0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b has more than one scheduled task with id 0190a6b2-0000-4000-8000-000000000001" },
        { "auto with 29 s", [](auto& s) { s.update_policy = { true, 29 }; }, "automatic update warning must be between 30 and 3600 seconds, got 29" },
        { "auto with 3601 s", [](auto& s) { s.update_policy = { true, 3601 }; }, "automatic update warning must be between 30 and 3600 seconds, got 3601" },
        { "manual with 0 s", [](auto& s) { s.update_policy = { false, 0 }; }, "" },
        { "first failure only", [](auto& s) { s.name = ""; s.max_players = 0; s.admin_password = ""; }, "server name must contain 1..=32 characters, got 0" },
    };
    for (auto const& c : cases) {
        auto spec = valid_spec();
        c.change(spec);
        // An empty expected text means the changed spec must still pass.
        EXPECT_EQ(verdict(spec), c.expected) << c.what;
    }
}

TEST(Validation, slug_rule)
{
    struct Case {
        std::string slug;
        std::string expected;
    };
    // Twenty two-byte letters make 40 bytes. The expected "got 40" shows that slugs are measured
    // in bytes, unlike names, and that length is checked before the allowed characters; otherwise
    // the first letter would be named instead.
    std::string twenty_two_byte;
    for (int i = 0; i < 20; ++i)
        twenty_two_byte += "\xc3\xa9";
    // The checks run in the order length, characters, ends, reserved names. That is why "CON" is
    // refused for its capital C and only "con" reaches the device name rule. A refused character
    // is shown whole, so the two bytes of the accented letter appear together. com0, con1 and
    // console pass because only exact device names are reserved.
    Case const cases[] = {
        { "a", "" },
        { "7", "" },
        { std::string(32, 'a'), "" },
        { std::string(33, 'a'), "slug must be 1..=32 characters, got 33" },
        { twenty_two_byte, "slug must be 1..=32 characters, got 40" },
        { "Hill", "slug must match [a-z0-9-]{1,32}, found 'H'" },
        { "hill_1", "slug must match [a-z0-9-]{1,32}, found '_'" },
        { "hill\n", "slug must match [a-z0-9-]{1,32}, found '\\n'" },
        { "h\xc3\xa9", "slug must match [a-z0-9-]{1,32}, found '\xc3\xa9'" },
        { "-hill", "slug must start and end with a lowercase letter or digit" },
        { "hill-", "slug must start and end with a lowercase letter or digit" },
        { "-", "slug must start and end with a lowercase letter or digit" },
        { "CON", "slug must match [a-z0-9-]{1,32}, found 'C'" },
        { "con", "slug con is a reserved Windows device name" },
        { "nul", "slug nul is a reserved Windows device name" },
        { "com1", "slug com1 is a reserved Windows device name" },
        { "lpt9", "slug lpt9 is a reserved Windows device name" },
        { "com0", "" },
        { "con1", "" },
        { "console", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slug_verdict(c.slug), c.expected) << c.slug;
    // Confirms that validating a whole spec applies the same slug rule with the same sentence.
    auto spec = valid_spec();
    spec.slug = "Hill";
    EXPECT_EQ(verdict(spec), "slug must match [a-z0-9-]{1,32}, found 'H'");
}

TEST(Validation, reserved_device_names_compare_whole_text_without_case)
{
    // The function ignores case itself, since it can be called with text that never went through
    // the slug rule. The numbered names end at one digit from 1 to 9, so lpt0 and com10 are free,
    // and an extension as in nul.txt makes a different text.
    EXPECT_TRUE(is_reserved_device_name("PRN"));
    EXPECT_TRUE(is_reserved_device_name("Aux"));
    EXPECT_TRUE(is_reserved_device_name("LPT1"));
    EXPECT_FALSE(is_reserved_device_name("lpt0"));
    EXPECT_FALSE(is_reserved_device_name("com10"));
    EXPECT_FALSE(is_reserved_device_name("nul.txt"));
    EXPECT_FALSE(is_reserved_device_name(""));
}

TEST(Validation, duplicate_task_finder_returns_the_first_repeat)
{
    auto spec = valid_spec();
    EXPECT_FALSE(find_duplicate_task_id(spec.schedule));
    auto a = spec.schedule[0];
    auto b = spec.schedule[1];
    // Read from the front, the second b at index 2 is the first id already seen; the second a
    // follows at index 3. The answer is therefore b, although a is the earliest task that has a
    // duplicate.
    std::vector<ScheduledTask> tasks { a, b, b, a };
    EXPECT_EQ(find_duplicate_task_id(tasks), b.id);
}

TEST(Validation, secret_settings_are_told_by_whole_key_without_case)
{
    EXPECT_EQ(secret_setting_kind("AdminPassword"), SecretSettingKind::AdminPassword);
    EXPECT_EQ(secret_setting_kind("adminpassword"), SecretSettingKind::AdminPassword);
    EXPECT_EQ(secret_setting_kind("ADMINPASSWORD"), SecretSettingKind::AdminPassword);
    EXPECT_EQ(secret_setting_kind("serverPassword"), SecretSettingKind::ServerPassword);
    // A longer key that merely begins with a secret one must not match, so the comparison covers
    // the whole key.
    EXPECT_EQ(secret_setting_kind("AdminPasswordHint"), SecretSettingKind::NotSecret);
    EXPECT_EQ(secret_setting_kind("ServerName"), SecretSettingKind::NotSecret);
    // Pins the enumerator's number as well as its name: a key that is no password yields 2, so
    // reordering the enum breaks this test.
    EXPECT_EQ(static_cast<int>(secret_setting_kind("x")), 2);
}

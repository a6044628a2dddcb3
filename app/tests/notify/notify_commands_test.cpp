/*
 * Runs the notify commands against a settings file in a temporary folder, a live SwappableNotify
 * over the recording factory, and a post function that only records. The fixture owns all of these
 * and hands them out through context(), so a test can run a command and then check each of its
 * effects: the answer, the file, the routing and the count of redaction refreshes. Later tests
 * cover the JSON form of the preferences and the command bodies, which look up their context in a
 * StateMap and fail until one has been put there.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/notify/notify_commands.h>
#include <cstdlib>
#include "notify/fake_webhook.h"
#include <ward/testing/temp_dir.h>

using namespace hostwarden::notify;
using namespace hostwarden::notify::testing;
using hostwarden::appsettings::AppSettings;
using hostwarden::appsettings::AppSettingsStore;

namespace {

std::string const valid = "https://discord.com/api/webhooks/77/token";
std::string const id = "0190b0c2-0000-7000-8000-0000000000aa";

// Shared between the fixture and the contexts it makes, so a test can switch failing on between
// two commands.
struct Posts {
    std::vector<std::pair<std::string, std::string>> sent;
    bool fail { false };
};

// The parameters are taken by value because they have to live in the coroutine's frame until it
// runs.
boost::asio::awaitable<ward::core::CoreErrorOr<void>> record_post(std::shared_ptr<Posts> posts, std::string address, std::string text)
{
    // Recorded before the failure is decided, so a post that fails still counts as attempted.
    posts->sent.emplace_back(std::move(address), std::move(text));
    if (posts->fail)
        co_return ward::core::fail(ward::core::CoreError::api("discord webhook returned HTTP 503 Service Unavailable"));
    co_return ward::core::CoreErrorOr<void> {};
}

// The order of the members matters: the store takes its path from the folder, and the notifier's
// factory takes the deliveries. No app.json exists until save() or a saving command writes one.
struct Fixture {
    ward::testing::TempDir folder { "hw-notify" };
    AppSettingsStore store { folder.path / "app.json" };
    std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
    std::shared_ptr<SwappableNotify> notifier = std::make_shared<SwappableNotify>(recording_factory(deliveries));
    std::shared_ptr<Posts> posts = std::make_shared<Posts>();
    int redaction_refreshes { 0 };

    // Each call makes a new context around the same settings path, notifier and posts, so effects
    // add up over several commands. The refresh callback holds the fixture's address, so the
    // fixture must outlive the context. Only one instance is listed, which makes every other id an
    // unregistered one.
    NotifyCommandContext context()
    {
        NotifyCommandContext c { store, notifier, {}, {}, {} };
        c.instance_list = [] { return std::vector<NotifierInstance> { { id, "alpha" } }; };
        c.refresh_redaction_values = [this] { ++redaction_refreshes; };
        c.post_test = [posts = posts](std::string address, std::string text) { return record_post(posts, std::move(address), std::move(text)); };
        return c;
    }
    void save(AppSettings const& settings) { ASSERT_TRUE(hostwarden::appsettings::save_app_settings(store.path(), settings)); }
    // Reads the file anew each time, so a check sees what was really written.
    AppSettings load() { return *hostwarden::appsettings::load_app_settings(store.path()); }
};

AppSettings with_webhook(std::optional<std::string> address, bool enabled = true)
{
    AppSettings settings;
    settings.discord_webhook_url = std::move(address);
    settings.notifications_enabled = enabled;
    return settings;
}

} // namespace

// Having nowhere to send is a normal answer here, not an error: the text comes back as the
// command's value. It covers a missing file, a valid address with notifications switched off, a
// blank address and an absent one.
TEST(NotifyTest, without_a_usable_channel_nothing_is_posted)
{
    Fixture f;
    EXPECT_EQ(run(notify_test(f.context())), "no notification channel is configured"); // No app.json at all.
    for (auto settings : { with_webhook(valid, false), with_webhook("   "), with_webhook(std::nullopt) }) {
        f.save(settings);
        EXPECT_EQ(run(notify_test(f.context())), "no notification channel is configured");
    }
    EXPECT_TRUE(f.posts->sent.empty());
}

TEST(NotifyTest, posts_the_fixed_text_to_the_saved_address)
{
    Fixture f;
    // The saved address is wrapped in a no-break space, plain spaces and an ideographic space. The
    // post must receive it without them, so trimming cannot stop at ASCII.
    f.save(with_webhook("\u00A0 " + valid + " \u3000"));
    EXPECT_EQ(run(notify_test(f.context())), "test notification sent");
    ASSERT_EQ(f.posts->sent.size(), 1u);
    EXPECT_EQ(f.posts->sent[0], (std::pair<std::string, std::string> { valid, "Hostwarden: test notification. Your webhook is working." }));

    // The next context shares the same Posts, so this takes effect at once. The answer then puts
    // the command's name and the error's kind in front of the post's own message.
    f.posts->fail = true;
    auto failed = run(notify_test(f.context()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "notify_test failed: api error: discord webhook returned HTTP 503 Service Unavailable");
}

// The address is https, but its host is not among the accepted ones. The check has to come before
// the post, or the text would reach that host.
TEST(NotifyTest, a_saved_address_that_is_not_a_webhook_is_refused_unsent)
{
    Fixture f;
    f.save(with_webhook("https://example.com/hook"));
    auto refused = run(notify_test(f.context()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "notify_test failed: a notification webhook must be an https address on discord.com, discordapp.com, ptb.discord.com, or canary.discord.com");
    EXPECT_TRUE(f.posts->sent.empty());
}

TEST(NotifyPrefs, an_instance_never_saved_reads_the_defaults_and_writes_nothing)
{
    Fixture f;
    auto prefs = run(instance_notify_prefs_get(f.context(), id));
    ASSERT_TRUE(prefs) << prefs.error();
    // The members stand in the order override, crash, update, backup, joins, so the defaults are
    // everything on but joins.
    EXPECT_EQ(*prefs, (NotifyPrefsDto { std::nullopt, true, true, true, false }));
    EXPECT_FALSE(std::filesystem::exists(f.store.path()));
}

TEST(NotifyPrefs, save_trims_stores_rebuilds_and_keeps_other_members)
{
    Fixture f;
    auto settings = with_webhook(valid);
    // These two members are not part of the preferences being saved. They show that the command
    // changes the stored entry in place instead of writing a new one over it.
    settings.instances[id].auto_restart = false;
    settings.instances[id].paldefender_tag = "v1.2";
    f.save(settings);

    // Only the update toggle is off, so a mix-up in the order of the booleans would show in the
    // comparison below.
    auto saved = run(instance_notify_prefs_save(f.context(), id, { "\u2003 https://discord.com/api/webhooks/8/own \u00A0", true, false, true, true }));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (NotifyPrefsDto { "https://discord.com/api/webhooks/8/own", true, false, true, true }));
    auto entry = f.load().instances.at(id);
    EXPECT_FALSE(entry.auto_restart);
    EXPECT_EQ(entry.paldefender_tag, "v1.2");
    EXPECT_EQ(entry.webhook_override, "https://discord.com/api/webhooks/8/own");
    EXPECT_EQ(f.redaction_refreshes, 1);
    // The live notifier follows at once.
    auto routed = f.notifier->entry("alpha");
    // The command was given the id, but the notifier keeps its entries by label, hence "alpha" in
    // the lookup.
    ASSERT_TRUE(routed);
    EXPECT_TRUE(routed->override_notifier);
    EXPECT_FALSE(routed->prefs.notify_update);

    // Only white space: back to the global webhook.
    saved = run(instance_notify_prefs_save(f.context(), id, { " \u3000\u00A0", true, true, true, true }));
    ASSERT_TRUE(saved);
    // A blank override is answered and stored as absent rather than as an empty string.
    EXPECT_FALSE(saved->webhook_override);
    EXPECT_FALSE(f.load().instances.at(id).webhook_override);
    EXPECT_FALSE(f.notifier->entry("alpha")->override_notifier);
}

// The refused address has the right host but plain http. Validation must come before the write,
// the rebuild and the refresh.
TEST(NotifyPrefs, a_refused_override_changes_neither_file_nor_notifier)
{
    Fixture f;
    f.save(with_webhook(valid));
    auto before = f.load();
    auto refused = run(instance_notify_prefs_save(f.context(), id, { "http://discord.com/api/webhooks/1/t", true, true, true, true }));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("instance_notify_prefs_save failed: a notification webhook must be an https address on "));
    EXPECT_EQ(f.load(), before);
    // A rebuild would have made an entry for the listed instance, so a missing entry proves that
    // none took place.
    EXPECT_FALSE(f.notifier->entry("alpha"));
    EXPECT_EQ(f.redaction_refreshes, 0);
}

// The file takes the preferences of an id that is in the proper form, listed or not, while the
// notifier is rebuilt from the instance list alone.
TEST(NotifyPrefs, an_unregistered_id_is_written_but_not_routed)
{
    Fixture f;
    std::string const other = "0190b0c2-0000-7000-8000-0000000000bb";
    auto saved = run(instance_notify_prefs_save(f.context(), other, { std::nullopt, false, false, false, false }));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(f.load().instances.contains(other));
    EXPECT_TRUE(f.notifier->entry("alpha")); // The registered instance, from the rebuild.
}

TEST(NotifyPrefs, a_bad_id_is_answered_with_the_id_readers_text_without_echoing_it)
{
    Fixture f;
    // The second id has the right shape and length and fails only on its last character, as z is
    // not a hexadecimal digit.
    for (std::string const bad : { "not-an-id", "0190b0c2-0000-7000-8000-0000000000bz" }) {
        SCOPED_TRACE(bad);
        // Taken from the id reader itself, so the test holds both commands to that wording without
        // repeating it.
        auto const expected = hostwarden::commands::parse_instance_id(bad).error();
        auto got = run(instance_notify_prefs_get(f.context(), bad));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), expected);
        auto saved = run(instance_notify_prefs_save(f.context(), bad, { std::nullopt, false, false, false, false }));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), expected);
        EXPECT_EQ(saved.error().find(bad), std::string::npos);
    }
}

TEST(NotifyPrefsDto, reading_rules)
{
    // A toggle that is left out reads as false, unlike the defaults of an instance never saved,
    // where crash, update and backup are on. Unknown members are ignored.
    auto only_crash = read_notify_prefs_dto(nlohmann::json::parse(R"({"crash":false,"extra":1})"));
    ASSERT_TRUE(only_crash);
    EXPECT_EQ(*only_crash, (NotifyPrefsDto { std::nullopt, false, false, false, false }));
    auto full = read_notify_prefs_dto(nlohmann::json::parse(R"({"webhook_override":"x","crash":true,"update":true,"backup":false,"joins":true})"));
    EXPECT_EQ(*full, (NotifyPrefsDto { "x", true, true, false, true }));
    // The array form goes by position: override, crash, update, backup, joins.
    auto list = read_notify_prefs_dto(nlohmann::json::parse(R"([null,true,false,true,false])"));
    EXPECT_EQ(*list, (NotifyPrefsDto { std::nullopt, true, false, true, false }));
    // Every member has a default, in the array form too.
    auto short_list = read_notify_prefs_dto(nlohmann::json::parse(R"([null,true])"));
    EXPECT_EQ(*short_list, (NotifyPrefsDto { std::nullopt, true, false, false, false }));
    // Refusals in the record reader's words.
    std::pair<char const*, char const*> const refused[] = {
        { R"({"crash":"yes"})", "invalid type: string \"yes\", expected a boolean" },
        { R"({"webhook_override":5})", "invalid type: integer `5`, expected a string" },
        { R"([null,true,false,true,false,true])", "invalid length 6, expected fewer elements in array" },
        { R"("text")", "invalid type: string \"text\", expected struct NotifyPrefsDto" },
        { R"({"crash":true,"crash":false})", "duplicate field `crash`" },
    };
    for (auto const& [text, refusal] : refused) {
        // Refusals are read from text because a parsed JSON object holds a repeated key only once,
        // so the duplicate field could no longer be noticed.
        auto read = read_notify_prefs_dto_text(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), refusal) << text;
    }
    EXPECT_TRUE(read_notify_prefs_dto_text(R"({"crash":true})"));
    // Members keep the record's order, not the alphabetical one, and an absent override is written
    // as null.
    EXPECT_EQ(notify_prefs_dto_json({ std::nullopt, true, false, true, false }).dump(),
        R"({"webhook_override":null,"crash":true,"update":false,"backup":true,"joins":false})");
}

#include <hostwarden/commands/invocation.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/notify/notify_command_specs.h>

TEST(NotifyCommandBodies, bodies_read_their_arguments_and_the_managed_context)
{
    Fixture f;
    auto state = std::make_shared<hostwarden::commands::StateMap>();
    auto specs = notify_command_bodies();
    // The calls below pick bodies by position: 0 sends the test notification, 1 reads the
    // preferences, 2 saves them.
    ASSERT_EQ(specs.size(), 3u);
    EXPECT_EQ(specs[2].name, "instance_notify_prefs_save");
    auto call = [&](std::size_t which, nlohmann::json args) {
        return run(specs[which].task(hostwarden::commands::Invocation { std::string(specs[which].name), std::move(args), nullptr, state }));
    };

    // No context is in the state map yet, so the body has to answer with an error.
    auto unmanaged = call(0, nlohmann::json::object());
    EXPECT_FALSE(unmanaged);

    // The bodies share this state map, so each later call finds the context without being given
    // it.
    state->manage(std::make_shared<NotifyCommandContext>(f.context()));
    // Update and backup are left out on purpose and must come back as false.
    auto saved = call(2, { { "id", id }, { "prefs", { { "crash", false }, { "joins", true } } } });
    ASSERT_TRUE(saved) << saved.error();
    // Written by the record's own writer, members in their order.
    ASSERT_NE(saved->text(), nullptr);
    EXPECT_EQ(*saved->text(), R"({"webhook_override":null,"crash":false,"update":false,"backup":false,"joins":true})");
    auto read = call(1, { { "id", id } });
    ASSERT_TRUE(read);
    ASSERT_NE(read->text(), nullptr);
    EXPECT_EQ(*read->text(), *saved->text());
    // The wrong type sits inside the prefs argument, and the error has to name that argument.
    auto bad = call(2, { { "id", id }, { "prefs", { { "crash", "no" } } } });
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("prefs"), std::string::npos) << bad.error();
    // The save above created app.json but set no app-wide address, so there is still no channel.
    // This answer comes as a JSON value, while the preferences came as text already written.
    auto tested = call(0, nlohmann::json::object());
    ASSERT_TRUE(tested);
    ASSERT_NE(tested->value(), nullptr);
    EXPECT_EQ(*tested->value(), nlohmann::json("no notification channel is configured"));
}

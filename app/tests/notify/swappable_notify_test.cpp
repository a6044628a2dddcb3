/*
 * Checks where notifications end up when SwappableNotify is rebuilt from a list of instances and
 * the settings, and then sent notifications by label. The recording factory shows which address
 * each one reached, and a log capture shows what was warned about or suppressed; the capture must
 * exist before the step it is to observe. The first tests judge address texts on their own,
 * without a notifier. The last one runs a slow send and a rebuild on one io_context to pin down
 * their order.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <hostwarden/notify/swappable_notify.h>
#include <ward/rt/log.h>
#include "notify/fake_webhook.h"

using namespace hostwarden::notify;
using namespace hostwarden::notify::testing;
using namespace std::chrono_literals;
using hostwarden::appsettings::AppSettings;
using hostwarden::appsettings::InstancePrefs;
namespace kinds = ward::core::notification;
using ward::core::Notification;

namespace {

std::string const global = "https://discord.com/api/webhooks/1/global";
std::string const own = "https://discord.com/api/webhooks/2/own";
// Well formed and https, but on a host that is not accepted, so it is judged invalid rather than
// missing.
std::string const bad = "https://example.com/not-a-webhook";
std::string const id_a = "0190b0c2-0000-7000-8000-00000000000a";
std::string const id_b = "0190b0c2-0000-7000-8000-00000000000b";
std::vector<NotifierInstance> const instances { { id_a, "alpha" }, { id_b, "beta" } };

// The 300 ms wait applies only to addresses containing "slow"; the others are given no delay.
struct Swapper {
    std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
    std::shared_ptr<SwappableNotify> notifier = std::make_shared<SwappableNotify>(recording_factory(deliveries, 300ms));

    // A dropped notification also counts as success, so this check proves no delivery. The tests
    // look at sent() for that.
    void send(std::string label, ward::core::NotificationKind kind)
    {
        auto result = run(notifier->notify(Notification { std::move(label), std::move(kind) }));
        ASSERT_TRUE(result);
    }
    std::vector<Delivery> sent() { return deliveries->snapshot(); }
};

// Only alpha gets an entry, with joins switched on because they are off by default. Beta is left
// without one and so shows the behaviour of an instance that was never saved.
AppSettings settings_with(std::optional<std::string> app_wide, std::optional<std::string> alpha_override, bool enabled = true)
{
    AppSettings settings;
    settings.discord_webhook_url = std::move(app_wide);
    settings.notifications_enabled = enabled;
    InstancePrefs alpha;
    alpha.webhook_override = std::move(alpha_override);
    alpha.notify_joins = true;
    settings.instances[id_a] = alpha;
    return settings;
}

// Filters by level because suppressed notifications are logged to the same target at debug level.
// The scopes keep the order in which they were logged.
std::vector<std::string> warned_scopes(ward::rt::log::Capture const& capture)
{
    std::vector<std::string> scopes;
    for (auto const& event : capture.events_for("hostwarden_lib::notify"))
        if (event.level == ward::rt::log::Level::Warn)
            scopes.push_back(event.field("scope"));
    return scopes;
}

} // namespace

TEST(SavedWebhookVerdict, judges_trimmed_text_and_the_master_switch)
{
    using Kind = WebhookVerdict::Kind;
    EXPECT_EQ(saved_webhook_verdict(std::nullopt, true).kind, Kind::None);
    EXPECT_EQ(saved_webhook_verdict("   ", true).kind, Kind::None);
    // The master switch is looked at first: a bad address with notifications off counts as none,
    // not as invalid.
    EXPECT_EQ(saved_webhook_verdict(bad, false).kind, Kind::None);
    EXPECT_EQ(saved_webhook_verdict(bad, true).kind, Kind::Invalid);
    EXPECT_EQ(saved_webhook_verdict("  " + own + "\n", true), (WebhookVerdict { Kind::Valid, own }));
    // Unicode white space (no-break space, ideographic space, line separator) is trimmed as ASCII is.
    EXPECT_EQ(saved_webhook_verdict("\u00A0" + own + "\u3000\u2028", true), (WebhookVerdict { Kind::Valid, own }));
    EXPECT_EQ(saved_webhook_verdict("\u00A0\u3000", true).kind, Kind::None);
}

// An empty result means the setting is accepted. That includes an absent or blank address, which
// merely sets no webhook.
TEST(CheckWebhookSetting, names_the_command_and_the_four_hosts)
{
    EXPECT_FALSE(check_webhook_setting(std::nullopt, "appsettings_save"));
    EXPECT_FALSE(check_webhook_setting("  ", "appsettings_save"));
    EXPECT_FALSE(check_webhook_setting(own, "appsettings_save"));
    EXPECT_FALSE(check_webhook_setting("\u00A0\u2003", "appsettings_save"));
    EXPECT_FALSE(check_webhook_setting("\u3000" + own + "\u00A0", "appsettings_save"));
    EXPECT_EQ(check_webhook_setting(bad, "appsettings_save"),
        "appsettings_save failed: a notification webhook must be an https address on discord.com, discordapp.com, ptb.discord.com, or canary.discord.com");
}

TEST(SwappableNotify, before_the_first_rebuild_everything_is_dropped)
{
    Swapper f;
    f.send("alpha", kinds::Started {});
    EXPECT_TRUE(f.sent().empty());
}

TEST(SwappableNotify, switched_off_notifications_go_nowhere_and_warn_about_nothing)
{
    Swapper f;
    // The warnings come from the rebuild, not from sending, so the capture has to start before it.
    ward::rt::log::Capture capture;
    f.notifier->rebuild(instances, settings_with(bad, own, false));
    f.send("alpha", kinds::Started {});
    f.send("beta", kinds::Started {});
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(warned_scopes(capture).empty());
}

TEST(SwappableNotify, a_refused_app_wide_webhook_leaves_valid_overrides_working)
{
    Swapper f;
    ward::rt::log::Capture capture;
    f.notifier->rebuild(instances, settings_with(bad, own));
    f.send("alpha", kinds::Started {});
    f.send("beta", kinds::Started {});
    // Beta has no override and depends on the refused app-wide address, so its message is dropped,
    // while alpha's goes out through its own webhook.
    EXPECT_EQ(f.sent(), (std::vector<Delivery> { { own, "alpha: server started" } }));
    EXPECT_EQ(warned_scopes(capture), (std::vector<std::string> { "app-wide" }));
    EXPECT_EQ(f.notifier->switched_off(), (std::set<std::string> { "app-wide" }));
}

TEST(SwappableNotify, a_refused_override_drops_that_instance_without_fallback)
{
    Swapper f;
    ward::rt::log::Capture capture;
    f.notifier->rebuild(instances, settings_with(global, bad));
    f.send("alpha", kinds::Started {});
    f.send("beta", kinds::Started {});
    EXPECT_EQ(f.sent(), (std::vector<Delivery> { { global, "beta: server started" } }));
    // A refused override is warned about under the instance's label, not its id.
    EXPECT_EQ(warned_scopes(capture), (std::vector<std::string> { "alpha" }));

    // The same refused address again: no second warning.
    f.notifier->rebuild(instances, settings_with(global, bad));
    EXPECT_EQ(warned_scopes(capture).size(), 1u);
    // Mended and broken again: warned again.
    f.notifier->rebuild(instances, settings_with(global, own));
    f.notifier->rebuild(instances, settings_with(global, bad));
    // The capture keeps everything since it was made, so the four rebuilds add 1 + 0 + 0 + 1 = 2
    // warnings.
    EXPECT_EQ(warned_scopes(capture).size(), 2u);
}

TEST(SwappableNotify, overrides_are_trimmed_and_unknown_labels_reach_the_sink)
{
    Swapper f;
    f.notifier->rebuild(instances, settings_with(global, " \u00A0" + own + "\u3000 "));
    f.send("alpha", kinds::Stopped {});
    f.send("gamma", kinds::PlayerJoined { "Zed" }); // An instance created after the rebuild: not silenced.
    // A label the rebuild did not know has no toggles, so gamma's join goes through to the
    // app-wide webhook. A known instance without saved preferences gets the defaults, which
    // silence joins.
    EXPECT_EQ(f.sent(), (std::vector<Delivery> { { own, "alpha: server stopped" }, { global, "gamma: Zed joined" } }));
}

TEST(SwappableNotify, toggles_silence_their_kinds_before_routing)
{
    Swapper f;
    auto settings = settings_with(global, own);
    // The crash toggle covers three kinds: a crash, a crash loop and a restart after a hang. With
    // joins off as well, four of the seven notifications below are silenced.
    settings.instances[id_a].notify_crash = false;
    settings.instances[id_a].notify_joins = false;
    f.notifier->rebuild(instances, settings);
    ward::rt::log::Capture capture;
    f.send("alpha", kinds::Crashed { 1 });
    f.send("alpha", kinds::CrashLoop {});
    f.send("alpha", kinds::HangRestart { 3 });
    f.send("alpha", kinds::PlayerJoined { "Ann" });
    f.send("alpha", kinds::MemoryRestart { 9000 });
    f.send("alpha", kinds::SaveNotConfirmed {});
    f.send("alpha", kinds::UpdateStarted {});
    auto sent = f.sent();
    // The memory restart, the unconfirmed save and the update are left. Neither toggle covers
    // them, so they arrive in the order sent.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, "alpha: restarted by the memory watchdog at 9000 MB resident");
    EXPECT_TRUE(sent[1].text.starts_with("alpha: SAVE NOT CONFIRMED"));
    EXPECT_EQ(sent[2], (Delivery { own, "alpha: update started" }));
    auto events = capture.events_for("hostwarden_lib::notify");
    // One debug event for each silenced notification, in the order sent, so the last of the four
    // is Ann's join.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].message, suppressed_message);
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Debug);
    EXPECT_EQ(events[3].field("event"), "alpha: Ann joined");
}

TEST(SwappableNotify, an_instance_without_an_entry_gets_the_default_toggles)
{
    Swapper f;
    f.notifier->rebuild(instances, settings_with(global, std::nullopt));
    f.send("beta", kinds::BackupFailed { "disk full" });
    f.send("beta", kinds::PlayerJoined { "Ann" }); // Joins are off by default.
    EXPECT_EQ(f.sent(), (std::vector<Delivery> { { global, "beta: BACKUP FAILED, disk full" } }));
}

namespace {

boost::asio::awaitable<void> send_and_record(std::shared_ptr<SwappableNotify> notifier, Notification notification,
    std::shared_ptr<std::vector<std::string>> order, std::string name)
{
    // The name is recorded only once the delivery is over, so its place in the list shows when the
    // post ended, not when it began.
    auto sending = notifier->notify(std::move(notification));
    auto result = co_await std::move(sending);
    order->push_back(name + (result ? " done" : " failed"));
}

boost::asio::awaitable<void> rebuild_later(std::shared_ptr<SwappableNotify> notifier, AppSettings settings,
    std::shared_ptr<std::vector<std::string>> order)
{
    // 50 ms falls well inside the 300 ms of the slow webhook, so the rebuild happens while that
    // post is still waiting. A delay near 300 ms would leave the order to chance.
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor, 50ms };
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await rebuild_notifier(notifier, instances, std::move(settings));
    order->push_back("rebuilt");
    // Sent after the swap, so it goes to the new address without delay and finishes long before
    // the slow post.
    auto sending = notifier->notify(Notification { "beta", kinds::Started {} });
    co_await std::move(sending);
    order->push_back("after done");
}

} // namespace

TEST(SwappableNotify, a_rebuild_swaps_while_a_slow_webhook_is_still_sending)
{
    Swapper f;
    std::string const slow = "https://discord.com/api/webhooks/3/slow";
    f.notifier->rebuild(instances, settings_with(slow, std::nullopt));
    auto order = std::make_shared<std::vector<std::string>>();
    boost::asio::io_context context;
    // Spawned first, so the notification is routed to the slow address before the rebuild replaces
    // it. Both coroutines run on the one thread that calls run(), so the shared list needs no
    // lock.
    boost::asio::co_spawn(context, send_and_record(f.notifier, { "beta", kinds::Stopped {} }, order, "in flight"), boost::asio::detached);
    boost::asio::co_spawn(context, rebuild_later(f.notifier, settings_with(global, std::nullopt), order), boost::asio::detached);
    context.run();
    // The rebuild did not wait for the slow post, which still went to the webhook it was routed to.
    EXPECT_EQ(*order, (std::vector<std::string> { "rebuilt", "after done", "in flight done" }));
    // Deliveries are recorded as they finish: the later message at about 50 ms, the earlier one at
    // about 300 ms.
    EXPECT_EQ(f.sent(), (std::vector<Delivery> { { global, "beta: server started" }, { slow, "beta: server stopped" } }));
}

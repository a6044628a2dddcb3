#include <ward/rt/utf8.h>
#include <fmt/format.h>
#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/notify/notify_commands.h>
#include <ward/api/discord.h>
#include <ward/rt/blocking.h>

namespace hostwarden::notify {

using ward::core::CoreErrorOr;

namespace {

boost::asio::awaitable<CoreErrorOr<void>> post_through_discord(std::string address, std::string text)
{
    auto notifier = ward::api::build_discord_client(std::move(address));
    auto posting = notifier->post_with_retry(std::move(text));
    co_return co_await std::move(posting);
}

boost::asio::awaitable<CoreErrorOr<appsettings::AppSettings>> load_off_thread(appsettings::AppSettingsStore store)
{
    // NB: awaitables are made before they are awaited (g++ 12, PR 99576).
    auto loading = ward::rt::on_blocking_pool([store = std::move(store)] { return appsettings::load_app_settings_locked(store); });
    co_return co_await std::move(loading);
}

} // namespace

CommandResult<std::pair<ward::core::InstanceId, std::string>> parse_instance_id_with_text(std::string_view id)
{
    auto parsed = commands::parse_instance_id(id);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    auto text = parsed->text();
    return std::pair { *parsed, std::move(text) };
}

boost::asio::awaitable<CommandResult<std::string>> notify_test(NotifyCommandContext context)
{
    constexpr std::string_view command = "notify_test";
    auto loading = load_off_thread(context.store);
    auto settings = co_await std::move(loading);
    if (!settings)
        co_return std::unexpected(error::to_cmd_err(command, settings.error()));
    auto const& saved = settings->discord_webhook_url;
    if (!saved || ward::rt::utf8::trim_white_space(*saved).empty() || !settings->notifications_enabled)
        co_return std::string(no_channel_text);
    if (auto refused = check_webhook_setting(saved, command))
        co_return std::unexpected(std::move(*refused));
    auto poster = context.post_test ? context.post_test : TestPoster { post_through_discord };
    // The address is posted as saved: the URL rule accepted its trimmed form, and a DiscordNotifier checks it again.
    auto posting = poster(std::string(ward::rt::utf8::trim_white_space(*saved)), std::string(test_notification_text));
    auto posted = co_await std::move(posting);
    if (!posted)
        co_return std::unexpected(error::to_cmd_err(command, posted.error()));
    co_return std::string(test_sent_text);
}

boost::asio::awaitable<CommandResult<NotifyPrefsDto>> instance_notify_prefs_get(NotifyCommandContext context, std::string id)
{
    constexpr std::string_view command = "instance_notify_prefs_get";
    auto parsed = parse_instance_id_with_text(id);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());
    auto loading = load_off_thread(context.store);
    auto settings = co_await std::move(loading);
    if (!settings)
        co_return std::unexpected(error::to_cmd_err(command, settings.error()));
    appsettings::InstancePrefs prefs;
    if (auto it = settings->instances.find(parsed->second); it != settings->instances.end())
        prefs = it->second;
    co_return notify_prefs_dto_of(prefs);
}

boost::asio::awaitable<CommandResult<NotifyPrefsDto>> instance_notify_prefs_save(NotifyCommandContext context, std::string id,
    NotifyPrefsDto prefs)
{
    constexpr std::string_view command = "instance_notify_prefs_save";
    auto parsed = parse_instance_id_with_text(id);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());
    std::optional<std::string> override_address;
    if (prefs.webhook_override && !ward::rt::utf8::trim_white_space(*prefs.webhook_override).empty())
        override_address = std::string(ward::rt::utf8::trim_white_space(*prefs.webhook_override));
    if (auto refused = check_webhook_setting(override_address, command))
        co_return std::unexpected(std::move(*refused));

    auto id_text = parsed->second;
    auto saving = ward::rt::on_blocking_pool([store = context.store, id_text, override_address, prefs] {
        return store.modify([&](appsettings::AppSettings& settings) {
            auto& entry = appsettings::instance_prefs_or_default(settings.instances, id_text);
            entry.webhook_override = override_address;
            entry.notify_crash = prefs.crash;
            entry.notify_update = prefs.update;
            entry.notify_backup = prefs.backup;
            entry.notify_joins = prefs.joins;
        });
    });
    auto saved = co_await std::move(saving);
    if (!saved)
        co_return std::unexpected(error::to_cmd_err(command, saved.error()));

    if (context.notifier) {
        auto instances = context.instance_list ? context.instance_list() : std::vector<NotifierInstance> {};
        auto rebuilding = rebuild_notifier(context.notifier, std::move(instances), *saved);
        co_await std::move(rebuilding);
    }
    if (context.refresh_redaction_values) {
        auto refreshing = ward::rt::on_blocking_pool(context.refresh_redaction_values);
        co_await std::move(refreshing);
    }
    co_return notify_prefs_dto_of(saved->instances.at(id_text));
}

} // namespace hostwarden::notify

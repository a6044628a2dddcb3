#pragma once

// The bodies of the notification commands `notify_test`, `instance_notify_prefs_get` and
// `instance_notify_prefs_save`. They take what they need of the application state explicitly, so that the
// command surface can register them with its own argument reading.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <hostwarden/error/command_result.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/notify/notify_prefs_dto.h>
#include <hostwarden/notify/swappable_notify.h>
#include <memory>
#include <string>
#include <vector>

namespace hostwarden::notify {

inline constexpr std::string_view test_notification_text = "Hostwarden: test notification. Your webhook is working.";
inline constexpr std::string_view test_sent_text = "test notification sent";
inline constexpr std::string_view no_channel_text = "no notification channel is configured";

/// Posts one text to one webhook address with the webhook sender's retries.
using TestPoster = std::function<boost::asio::awaitable<ward::core::CoreErrorOr<void>>(std::string address, std::string text)>;

/// What the notification commands use of the application state.
struct NotifyCommandContext {
    appsettings::AppSettingsStore store;
    std::shared_ptr<SwappableNotify> notifier;
    /// The registered instances in registry order (`notifier_instance_list`).
    std::function<std::vector<NotifierInstance>()> instance_list;
    /// Rebuilds the crash reporter's list of texts to redact; may be empty until the reporter exists.
    std::function<void()> refresh_redaction_values;
    /// Empty: a DiscordNotifier's post_with_retry.
    TestPoster post_test;
};

/// "test notification sent", or "no notification channel is configured" when none is usable.
boost::asio::awaitable<CommandResult<std::string>> notify_test(NotifyCommandContext context);

boost::asio::awaitable<CommandResult<NotifyPrefsDto>> instance_notify_prefs_get(NotifyCommandContext context, std::string id);

boost::asio::awaitable<CommandResult<NotifyPrefsDto>> instance_notify_prefs_save(NotifyCommandContext context, std::string id,
    NotifyPrefsDto prefs);

/// The id and its canonical text, or `parse_instance_id`'s failure text of an id that is not an instance id.
CommandResult<std::pair<ward::core::InstanceId, std::string>> parse_instance_id_with_text(std::string_view id);

} // namespace hostwarden::notify

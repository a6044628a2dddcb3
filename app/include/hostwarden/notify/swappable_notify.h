#pragma once

// The application's one Notifier. It routes each notification by its label (the instance's slug) through that
// instance's toggles and webhook override, or to the application-wide sink, and is rebuilt from `app.json` at
// start-up and after every notification-settings save. A saved webhook that fails the URL rule switches its
// scope off instead of failing the rebuild.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <hostwarden/appsettings/app_settings.h>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <ward/core/seams/notifier.h>

namespace hostwarden::notify {

inline constexpr std::string_view log_target = "hostwarden_lib::notify";
/// The scope name of the application-wide webhook in the switched-off set.
inline constexpr std::string_view app_wide_scope = "app-wide";
inline constexpr std::string_view switched_off_warning
    = "a saved notification webhook is not an https Discord webhook address; notifications for it are switched off until it is re-entered in settings";
inline constexpr std::string_view suppressed_message = "notification suppressed by this instance's toggles";

/// One instance's routing: its toggles (a copy of its preferences) and, when it has one, its own notifier.
struct InstanceNotifyEntry {
    appsettings::InstancePrefs prefs;
    ward::core::NotifierHandle override_notifier;
};

/// The judgement of one saved webhook setting.
struct WebhookVerdict {
    enum class Kind { None, Valid, Invalid };
    Kind kind { Kind::None };
    std::string address; // Valid: the trimmed address.

    bool operator==(WebhookVerdict const&) const = default;
};

/// None for no text, a blank one or notifications switched off; Valid with the trimmed text when it passes the
/// URL rule; Invalid otherwise.
WebhookVerdict saved_webhook_verdict(std::optional<std::string> const& text, bool notifications_enabled);

/// The command failure text when a non-blank webhook fails the URL rule ("<command> failed: a notification
/// webhook must be an https address on …"); nothing otherwise. Ignores whether notifications are on.
std::optional<std::string> check_webhook_setting(std::optional<std::string> const& text, std::string_view command);

/// The toggle of InstancePrefs that silences this kind, or null for the kinds that are never silenced.
bool appsettings::InstancePrefs::* toggle_for(ward::core::NotificationKindId kind);

/// One registered instance as the notifier needs it: the id text (the key in `app.json`) and the label its
/// notifications carry.
struct NotifierInstance {
    std::string id_text;
    std::string label;
};

/// Builds the notifier of one webhook address; the default builds a DiscordNotifier.
using WebhookFactory = std::function<ward::core::NotifierHandle(std::string address)>;

/// The live notifier. Each member sits behind its own lock, held only for a lookup or a swap, never while a
/// notification is being sent.
class SwappableNotify final : public ward::core::Notifier {
public:
    explicit SwappableNotify(WebhookFactory factory = {});

    /// `app_notify`: applies the instance's toggles, then sends through its override or the sink.
    boost::asio::awaitable<ward::core::CoreErrorOr<void>> notify(ward::core::Notification notification) override;

    /// Replaces the routing from the settings; every notifier is built before any lock is taken.
    void rebuild(std::vector<NotifierInstance> const& instances, appsettings::AppSettings const& settings);

    ward::core::NotifierHandle sink() const;
    std::optional<InstanceNotifyEntry> entry(std::string const& label) const;
    std::set<std::string> switched_off() const;

private:
    WebhookFactory m_factory;
    mutable std::shared_mutex m_sink_lock;
    ward::core::NotifierHandle m_sink;
    mutable std::shared_mutex m_instances_lock;
    std::unordered_map<std::string, InstanceNotifyEntry> m_instances;
    mutable std::shared_mutex m_switched_off_lock;
    std::set<std::string> m_switched_off;
};

/// `rebuild_notifier`, as the callers await it.
boost::asio::awaitable<void> rebuild_notifier(std::shared_ptr<SwappableNotify> notifier, std::vector<NotifierInstance> instances,
    appsettings::AppSettings settings);

} // namespace hostwarden::notify

/*
 * Decides whether a notification is sent and through which webhook, following the saved settings.
 * rebuild turns the settings into an application-wide notifier, a table keyed by instance label
 * and a set of scopes whose saved address was refused; it builds them without holding a lock, then
 * swaps each in under its own lock. notify looks the label up in the table, drops the event if its
 * toggle is off, and otherwise sends through the instance's own notifier or the application-wide
 * one. The three swaps are separate, so a reader may briefly see new and old state side by side.
 */
#include <ward/rt/utf8.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/notify/swappable_notify.h>
#include <mutex>
#include <ward/api/discord.h>
#include <ward/rt/log.h>

namespace hostwarden::notify {

using ward::core::CoreErrorOr;
using ward::core::NotificationKindId;
using ward::core::NotifierHandle;
namespace log = ward::rt::log;

namespace {

// Stands in where nothing should be sent. It is a real object and not null, because a null
// override in the table means "use the application-wide notifier".
NotifierHandle noop() { return std::make_shared<ward::core::NoopNotifier>(); }

} // namespace

// Absent text, blank text and disabled notifications all give the default verdict, so a bad
// address is not reported as Invalid while notifications are off. A Valid verdict carries the
// trimmed address, not the text as saved.
WebhookVerdict saved_webhook_verdict(std::optional<std::string> const& text, bool notifications_enabled)
{
    if (!text)
        return {};
    auto trimmed = ward::rt::utf8::trim_white_space(*text);
    if (trimmed.empty() || !notifications_enabled)
        return {};
    if (ward::api::is_discord_webhook_url(trimmed))
        return { WebhookVerdict::Kind::Valid, std::string(trimmed) };
    return { WebhookVerdict::Kind::Invalid, {} };
}

// Returns the error text, or nothing when the setting is acceptable. Blank text passes, since it
// means no webhook. Unlike saved_webhook_verdict this ignores whether notifications are enabled,
// so a bad address is refused at entry either way.
std::optional<std::string> check_webhook_setting(std::optional<std::string> const& text, std::string_view command)
{
    if (!text)
        return std::nullopt;
    auto trimmed = ward::rt::utf8::trim_white_space(*text);
    if (trimmed.empty() || ward::api::is_discord_webhook_url(trimmed))
        return std::nullopt;
    return error::to_cmd_err(command, "a notification webhook must be an https address on " + ward::api::webhook_hosts_phrase());
}

// Maps a kind to the preference that can silence it. Null means that no preference covers the
// kind, and notify then sends it regardless of the instance's toggles.
bool appsettings::InstancePrefs::* toggle_for(NotificationKindId kind)
{
    using Prefs = appsettings::InstancePrefs;
    switch (kind) {
    case NotificationKindId::Crashed:
    case NotificationKindId::CrashLoop:
    case NotificationKindId::HangRestart:
        return &Prefs::notify_crash;
    case NotificationKindId::UpdateStarted:
    case NotificationKindId::UpdateFinished:
    case NotificationKindId::UpdateAvailable:
        return &Prefs::notify_update;
    case NotificationKindId::BackupCompleted:
    case NotificationKindId::BackupFailed:
        return &Prefs::notify_backup;
    case NotificationKindId::PlayerJoined:
        return &Prefs::notify_joins;
    case NotificationKindId::Started:
    case NotificationKindId::Stopped:
    case NotificationKindId::MemoryRestart:
    case NotificationKindId::SaveNotConfirmed:
        return nullptr;
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, which
    // lets the compiler warn when a new kind is not handled.
    return nullptr;
}

SwappableNotify::SwappableNotify(WebhookFactory factory)
    : m_factory(std::move(factory))
    , m_sink(noop())
{
    // An empty factory falls back to the Discord client; passing one in replaces how notifiers are
    // built. Until the first rebuild the sink is the no-op and the table is empty, so
    // notifications go nowhere.
    if (!m_factory)
        m_factory = [](std::string address) -> NotifierHandle { return ward::api::build_discord_client(std::move(address)); };
}

// Hands out a copy of the handle, so a caller can go on using its notifier after rebuild has
// swapped in another.
NotifierHandle SwappableNotify::sink() const
{
    std::shared_lock lock(m_sink_lock);
    return m_sink;
}

std::optional<InstanceNotifyEntry> SwappableNotify::entry(std::string const& label) const
{
    std::shared_lock lock(m_instances_lock);
    if (auto it = m_instances.find(label); it != m_instances.end())
        return it->second;
    return std::nullopt;
}

std::set<std::string> SwappableNotify::switched_off() const
{
    std::shared_lock lock(m_switched_off_lock);
    return m_switched_off;
}

void SwappableNotify::rebuild(std::vector<NotifierInstance> const& instances, appsettings::AppSettings const& settings)
{
    std::set<std::string> refused;
    NotifierHandle sink;
    auto app_wide = saved_webhook_verdict(settings.discord_webhook_url, settings.notifications_enabled);
    switch (app_wide.kind) {
    case WebhookVerdict::Kind::Valid:
        sink = m_factory(app_wide.address);
        break;
    case WebhookVerdict::Kind::Invalid:
        refused.emplace(app_wide_scope);
        sink = noop();
        break;
    case WebhookVerdict::Kind::None:
        sink = noop();
        break;
    }

    std::unordered_map<std::string, InstanceNotifyEntry> table;
    table.reserve(instances.size());
    for (auto const& instance : instances) {
        InstanceNotifyEntry entry;
        // Settings are keyed by id_text while the table is keyed by label. An instance with
        // nothing saved keeps the default preferences.
        if (auto it = settings.instances.find(instance.id_text); it != settings.instances.end())
            entry.prefs = it->second;
        auto own = saved_webhook_verdict(entry.prefs.webhook_override, settings.notifications_enabled);
        // With neither verdict the override stays null and notify falls back to the
        // application-wide sink.
        if (own.kind == WebhookVerdict::Kind::Valid) {
            entry.override_notifier = m_factory(own.address);
        } else if (own.kind == WebhookVerdict::Kind::Invalid) {
            // Dropped rather than sent to the application-wide webhook the operator did not choose for it.
            refused.insert(instance.label);
            entry.override_notifier = noop();
        }
        // If two instances share a label, the later one wins.
        table.insert_or_assign(instance.label, std::move(entry));
    }

    {
        std::unique_lock lock(m_switched_off_lock);
        // Warns only for scopes that were not refused last time, so repeated rebuilds do not
        // repeat the warning: with {a} stored and {a, b} refused, only b is logged. The comparison
        // has to run before the stored set is replaced.
        for (auto const& scope : refused)
            if (!m_switched_off.contains(scope))
                log::warn(log_target, switched_off_warning, { { "scope", scope } });
        m_switched_off = std::move(refused);
    }
    {
        std::unique_lock lock(m_sink_lock);
        m_sink = std::move(sink);
    }
    {
        std::unique_lock lock(m_instances_lock);
        m_instances = std::move(table);
    }
}

boost::asio::awaitable<CoreErrorOr<void>> SwappableNotify::notify(ward::core::Notification notification)
{
    NotifierHandle chosen;
    {
        // The lock ends with this block, before the co_await below: a coroutine may resume on
        // another thread, and a mutex must be unlocked by the thread that locked it. The copied
        // handle is what survives the block.
        std::shared_lock lock(m_instances_lock);
        if (auto it = m_instances.find(notification.label); it != m_instances.end()) {
            auto toggle = toggle_for(notification.kind_id());
            if (toggle && !(it->second.prefs.*toggle)) {
                log::debug(log_target, suppressed_message, { { "event", notification.text() } });
                co_return CoreErrorOr<void> {};
            }
            chosen = it->second.override_notifier;
        }
    }
    if (!chosen)
        chosen = sink();
    // NB: g++ 12 destroys a by-value argument twice when the call sits inside the co_await expression
    // (PR 99576); making the awaitable first avoids it.
    auto sending = chosen->notify(std::move(notification));
    co_return co_await std::move(sending);
}

// Takes its arguments by value so that the coroutine frame owns them. Nothing is rebuilt until the
// awaitable is awaited, and the rebuild then runs through without suspending.
boost::asio::awaitable<void> rebuild_notifier(std::shared_ptr<SwappableNotify> notifier, std::vector<NotifierInstance> instances,
    appsettings::AppSettings settings)
{
    notifier->rebuild(instances, settings);
    co_return;
}

} // namespace hostwarden::notify

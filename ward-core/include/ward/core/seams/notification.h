#pragma once

// A one-line message about one instance: "<label>: <sentence>", nothing after the sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <fmt/format.h>

namespace ward::core {

/// The thirteen kinds of notification, each with its payload; the variant index is the kind's number.
namespace notification {

struct Started { };
struct Stopped { };
struct Crashed { std::uint32_t attempt { 0 }; };
struct CrashLoop { };
struct UpdateStarted { };
struct UpdateFinished { std::uint64_t build { 0 }; };
struct UpdateAvailable { std::uint64_t build { 0 }; };
struct MemoryRestart { std::uint64_t rss_mb { 0 }; };
struct HangRestart { std::uint32_t missed_probes { 0 }; };
struct BackupCompleted { std::string detail; };
struct BackupFailed { std::string detail; };
struct SaveNotConfirmed { };
struct PlayerJoined { std::string player; };

// The fixed sentences; a payload stands between a kind's prefix and its suffix.
inline constexpr std::string_view started_text = "server started";
inline constexpr std::string_view stopped_text = "server stopped";
inline constexpr std::string_view crashed_prefix = "server crashed, restarting (attempt ";
inline constexpr std::string_view crashed_suffix = ")";
inline constexpr std::string_view crash_loop_text = "crash loop, automatic restarts are off until it is started by hand";
inline constexpr std::string_view update_started_text = "update started";
inline constexpr std::string_view update_finished_prefix = "update finished, now on build ";
inline constexpr std::string_view update_available_prefix = "update available, build ";
inline constexpr std::string_view memory_restart_prefix = "restarted by the memory watchdog at ";
inline constexpr std::string_view memory_restart_suffix = " MB resident";
inline constexpr std::string_view hang_restart_prefix = "restarted by the hang watchdog after ";
inline constexpr std::string_view hang_restart_suffix = " unanswered health probes";
inline constexpr std::string_view backup_completed_prefix = "backup completed, ";
inline constexpr std::string_view backup_failed_prefix = "BACKUP FAILED, ";
inline constexpr std::string_view save_not_confirmed_text
    = "SAVE NOT CONFIRMED, the saved world may be older than the session that just ended. Take a backup before starting this server again";
inline constexpr std::string_view player_joined_suffix = " joined";

} // namespace notification

using NotificationKind = std::variant<notification::Started, notification::Stopped, notification::Crashed,
    notification::CrashLoop, notification::UpdateStarted, notification::UpdateFinished,
    notification::UpdateAvailable, notification::MemoryRestart, notification::HangRestart,
    notification::BackupCompleted, notification::BackupFailed, notification::SaveNotConfirmed,
    notification::PlayerJoined>;

/// The kind's number, for code that groups kinds without looking at payloads.
enum class NotificationKindId : std::uint8_t {
    Started,
    Stopped,
    Crashed,
    CrashLoop,
    UpdateStarted,
    UpdateFinished,
    UpdateAvailable,
    MemoryRestart,
    HangRestart,
    BackupCompleted,
    BackupFailed,
    SaveNotConfirmed,
    PlayerJoined,
};

/// One message about one instance; the label is the instance's slug.
struct Notification {
    std::string label;
    NotificationKind kind;

    NotificationKindId kind_id() const { return static_cast<NotificationKindId>(kind.index()); }
    /// The sentence that follows the label.
    std::string sentence() const;
    /// "<label>: <sentence>".
    std::string text() const;
};

} // namespace ward::core

template<>
struct fmt::formatter<ward::core::Notification> : fmt::formatter<std::string_view> {
    template<typename FormatContext>
    auto format(ward::core::Notification const& notification, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(notification.text(), context);
    }
};

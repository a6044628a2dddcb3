#pragma once

// The plain records that define one managed server. They carry no behaviour beyond their defaults; the JSON
// mapping is in spec_json.h, the rules in validation.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/model/uuid.h>

namespace ward::core {

/// The game's UDP port, the Steam query port and the REST API's TCP port.
struct PortAssignment {
    std::uint16_t game { 0 };
    std::uint16_t query { 0 };
    std::uint16_t rest { 0 };

    bool operator==(PortAssignment const&) const = default;
};

/// Automatic updates and how long players are warned before one.
struct UpdatePolicy {
    static constexpr std::uint32_t default_announce_secs = 300;

    bool automatic { false }; // JSON key "auto".
    std::uint32_t announce_secs { default_announce_secs };

    bool operator==(UpdatePolicy const&) const = default;
};

/// What a cron entry does. Unknown is an action name this build does not know: kept, shown, never run.
enum class TaskActionKind : std::uint8_t { Restart, Backup, Update, Announce, Unknown };

/// A cron entry's action; `message` is the broadcast text of an Announce and empty otherwise.
struct TaskAction {
    TaskActionKind kind { TaskActionKind::Unknown };
    std::string message;
    /// For Unknown: the whole stored task object as the newer build wrote it (JSON text), written back unchanged
    /// apart from id, cron and enabled, so saving a profile never loses what this build cannot read.
    std::string raw;

    static TaskAction restart() { return { TaskActionKind::Restart, {}, {} }; }
    static TaskAction backup() { return { TaskActionKind::Backup, {}, {} }; }
    static TaskAction update() { return { TaskActionKind::Update, {}, {} }; }
    static TaskAction announce(std::string message) { return { TaskActionKind::Announce, std::move(message), {} }; }
    static TaskAction unknown() { return { TaskActionKind::Unknown, {}, {} }; }

    bool operator==(TaskAction const&) const = default;
};

/// One cron entry of an instance; its id is a UUID of any version.
struct ScheduledTask {
    Uuid id;
    std::string cron;
    TaskAction action;
    bool enabled { false };

    bool operator==(ScheduledTask const&) const = default;
};

/// How the server's console window is treated after the spawn (Linux servers have none).
enum class ConsoleWindowMode : std::uint8_t { Hidden, Minimised, Normal };

/// The stored definition of one instance.
struct InstanceSpec {
    InstanceId id;
    std::string name;
    std::string slug;
    std::filesystem::path install_dir;
    PortAssignment ports;
    std::uint8_t max_players { 0 };
    bool public_lobby { false };
    std::string admin_password; // A secret: never logged.
    std::vector<std::string> extra_launch_flags;
    std::optional<std::uint32_t> rss_restart_mb;
    std::vector<ScheduledTask> schedule;
    UpdatePolicy update_policy;

    bool operator==(InstanceSpec const&) const = default;
};

} // namespace ward::core

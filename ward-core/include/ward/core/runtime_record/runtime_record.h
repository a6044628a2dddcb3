#pragma once

// The reattach record: `instances/<id>.runtime`, written each time the actor launches the server, so that the next
// launch can prove a live process is the server it started and supervise it again. An older build named the file
// `<id>.runtime.json`; that name is read when the new one is missing and removed after every new record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::core {

inline constexpr std::uint32_t runtime_record_schema = 1;

/// What identifies a launched server process and how it was started.
struct RuntimeRecord {
    std::uint32_t schema { runtime_record_schema };
    InstanceId instance_id;
    std::uint32_t pid { 0 };
    /// The process's start time as /proc/<pid>/stat field 22 gives it: clock ticks since the boot. With the pid
    /// and the boot id it identifies the process.
    std::uint64_t process_start_time { 0 };
    std::filesystem::path exe;
    std::filesystem::path install_dir;
    std::uint16_t rest_port { 0 };
    /// The installed build id, in decimal digits.
    std::string buildid;
    /// The spawn time, "2025-03-09T14:05:31Z".
    std::string spawned_at_utc;
    /// /proc/sys/kernel/random/boot_id at the spawn (JSON key "boot_id"); none in records of older builds.
    std::optional<std::string> boot_id;
    /// Where the server's keeper writes its exit status (JSON key "exit_status_file"); none when the server was
    /// launched without a keeper (and in records of older builds).
    std::optional<std::filesystem::path> exit_status_file {};
    /// Set (JSON key "stop_requested", written only when true) once a stop of the server was asked for: a later
    /// run that finds the server still running or exited finishes it as a stop.
    bool stop_requested { false };

    bool operator==(RuntimeRecord const&) const = default;
};

/// RFC 3339 in UTC with whole seconds and the suffix Z.
std::string format_utc_seconds(std::chrono::system_clock::time_point when);

/// The record as a JSON object (keys in ascending order). Fails (Json) for paths that are not valid UTF-8.
CoreErrorOr<nlohmann::json> runtime_record_to_json(RuntimeRecord const& record);
/// Parses the bytes of a record: one JSON value, either an object with the nine keys (each once, in any order,
/// other keys skipped; "boot_id", "exit_status_file" and "stop_requested" are read when present) or an array of exactly those nine values in the order
/// schema, instance_id, pid, process_start_time, exe, install_dir, rest_port, buildid, spawned_at_utc. Nesting
/// deeper than 128 levels, trailing text, a wrong type or a number out of range gives none. Schema is not judged.
std::optional<RuntimeRecord> parse_runtime_record(std::string_view text);

/// Stages and commits `instances/<id>.runtime`, then removes the older name (its failure is only logged).
CoreErrorOr<void> write_runtime_record(std::filesystem::path const& data_root, RuntimeRecord const& record);

/// The instance's record: `<id>.runtime`, or `<id>.runtime.json` when the first cannot be read at all (a first
/// file that is read but malformed is not replaced by the older one). None when neither is usable or the schema is
/// not 1. Logs nothing, changes nothing.
std::optional<RuntimeRecord> load_runtime_record(std::filesystem::path const& data_root, InstanceId id);

/// `instances/<id>.exit`: where the keeper of the instance's server writes the server's exit status.
std::filesystem::path exit_status_path(std::filesystem::path const& data_root, InstanceId id);

/// Deletes both file names of the instance's record, and the keeper's status file; a missing file is no error.
CoreErrorOr<void> remove_runtime_records(std::filesystem::path const& data_root, InstanceId id);

} // namespace ward::core

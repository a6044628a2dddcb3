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

    bool operator==(RuntimeRecord const&) const = default;
};

/// RFC 3339 in UTC with whole seconds and the suffix Z.
std::string format_utc_seconds(std::chrono::system_clock::time_point when);

/// The record as a JSON object (keys in ascending order). Fails (Json) for paths that are not valid UTF-8.
CoreErrorOr<nlohmann::json> runtime_record_to_json(RuntimeRecord const& record);
/// Parses the bytes of a record file: one object with all nine keys, none repeated, nothing after it. Unknown keys
/// are skipped. Schema is not judged here.
CoreErrorOr<RuntimeRecord> runtime_record_from_text(std::string_view text);

/// Stages and commits `instances/<id>.runtime`, then removes the older name (its failure is only logged).
CoreErrorOr<void> write_runtime_record(std::filesystem::path const& data_root, RuntimeRecord const& record);

/// The instance's record, or none when there is none, it cannot be read or parsed, or its schema is not 1.
std::optional<RuntimeRecord> load_runtime_record(std::filesystem::path const& data_root, InstanceId id);

/// Deletes both file names of the instance's record; a missing file is no error.
CoreErrorOr<void> remove_runtime_records(std::filesystem::path const& data_root, InstanceId id);

} // namespace ward::core

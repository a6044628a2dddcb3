#pragma once
// Picking the pending crash-report files out of a listing of the reporter's folder: "pending-<id>.json" waits to
// be sent, "pending-<id>.unsupported" was set aside because this build cannot read it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace hostwarden::crash_report {

inline constexpr std::string_view pending_prefix = "pending-";
inline constexpr std::string_view pending_suffix = ".json";
inline constexpr std::string_view unsupported_suffix = ".unsupported";

/// A matching entry: its last-write time as the listing gave it, and its full path.
using PendingReport = std::pair<std::filesystem::file_time_type, std::filesystem::path>;

/// The entry when its file name starts with "pending-" and ends with the suffix (bytes compared exactly, so
/// case-sensitive; prefix and suffix tested independently); none otherwise. Never fails: a time the listing
/// cannot give is the clock's epoch.
std::optional<PendingReport> match_pending_report(std::filesystem::directory_entry const& entry, std::string_view suffix);

} // namespace hostwarden::crash_report

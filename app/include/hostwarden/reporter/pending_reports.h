#pragma once
// Picking the pending crash-report files out of a listing of the reporter's folder: "pending-<id>.json" waits to
// be sent, "pending-<id>.unsupported" was set aside because this build cannot read it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace hostwarden::reporter {

inline constexpr std::string_view pending_prefix = "pending-";
inline constexpr std::string_view pending_suffix = ".json";
inline constexpr std::string_view unsupported_suffix = ".unsupported";

/// A matching entry: its last-write time as the listing gave it, and its full path.
using PendingReport = std::pair<std::filesystem::file_time_type, std::filesystem::path>;

/// The entry when its file name starts with "pending-" and ends with the suffix (bytes compared exactly, so
/// case-sensitive; prefix and suffix tested independently); none otherwise. Never fails: a time the listing
/// cannot give is the clock's epoch.
std::optional<PendingReport> match_pending_report(std::filesystem::directory_entry const& entry, std::string_view suffix);

/// The folder's matching entries, oldest last-write time first, equal times in path order. A folder that cannot
/// be listed gives none; an entry that cannot be read is skipped. Blocking.
std::vector<std::filesystem::path> list_pending_reports(std::filesystem::path const& folder, std::string_view suffix);

/// Deletes the first files of the list until at most `keep` remain; a file that cannot be deleted is skipped.
void prune_oldest_reports(std::vector<std::filesystem::path> const& listed, std::size_t keep);

} // namespace hostwarden::reporter

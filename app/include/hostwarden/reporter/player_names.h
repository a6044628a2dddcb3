#pragma once
// The names of players the servers listed lately, which the crash reporter replaces by "<player>" in what it writes.
// The list lives in memory only and starts empty at every launch.

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace hostwarden::reporter {

/// How many names the list keeps; the oldest go first.
inline constexpr std::size_t recent_player_names_limit = 256;

/// Records the names a server just listed: each trimmed of Unicode white space and skipped when fewer than 2 bytes
/// remain; a name already listed (ASCII case ignored) moves to the end keeping its first spelling, any other is
/// appended; then the list is cut to its newest 256. Safe from any thread.
void remember_player_names(std::span<std::string const> names);

/// The list, oldest first.
std::vector<std::string> recent_player_names();

/// The list, or none while a writer holds it: the crash capture never waits.
std::optional<std::vector<std::string>> try_recent_player_names();

/// Holds the list as its writer does (tests).
std::unique_lock<std::shared_mutex> hold_player_names();

/// Empties the list (tests).
void forget_player_names();

} // namespace hostwarden::reporter

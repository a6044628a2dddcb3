#pragma once
// Secrets the running program holds, which the crash reporter replaces by "<secret>" wherever they stand in what it
// writes, raw, JSON-escaped or percent-encoded: every instance's admin password, and the bridge's launch keys and
// session tokens. The lists live in memory only and start empty at every launch.

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::reporter {

/// Shorter values would hide common words all over a report; they are left to the key rules.
inline constexpr std::size_t min_secret_length = 4;

/// How many launch keys and session tokens the list keeps; the oldest go first. The bridge keeps fewer live.
inline constexpr std::size_t session_secrets_limit = 64;

/// Replaces the instances' admin passwords as a whole. Values shorter than `min_secret_length` are left out.
/// Safe from any thread.
void replace_instance_secrets(std::span<std::string const> passwords);

/// Adds one launch key or session token, keeping the newest 64. A value shorter than `min_secret_length` is left
/// out. Safe from any thread.
void remember_session_secret(std::string_view secret);

/// Both lists, admin passwords first, or none while a writer holds them: the crash capture never waits.
std::optional<std::vector<std::string>> try_known_secrets();

/// Holds the lists as their writer does (tests).
std::unique_lock<std::shared_mutex> hold_known_secrets();

/// Empties both lists (tests).
void forget_known_secrets();

} // namespace hostwarden::reporter

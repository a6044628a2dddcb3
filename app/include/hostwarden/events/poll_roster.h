#pragma once
// The players a server listed at the last successful poll, and the joins and leaves between two lists.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <ward/core/seams/server_records.h>

namespace hostwarden::events {

/// A player as the roster knows them: a stable key and the name to show.
struct RosterEntry {
    std::string key;
    std::string name;
};

/// Player key → name.
using Roster = std::unordered_map<std::string, std::string>;

/// The player's id when it is neither empty nor zeros only (the server's placeholder while a player loads in),
/// else the user id under the same rule, else the name.
std::string player_key(ward::core::PlayerInfo const&);

/// The players in the server's order as roster entries.
std::vector<RosterEntry> roster_entries(std::vector<ward::core::PlayerInfo> const&);

/// The roster of a list; a later entry with the same key replaces the name of an earlier one.
Roster make_roster(std::vector<RosterEntry> const&);

struct RosterDiff {
    /// In the server's order; twice when listed twice under the same new key.
    std::vector<std::string> joined;
    /// In no particular order.
    std::vector<std::string> left;
};

/// Joins and leaves from `before` to `now`. A name both joined and left (byte for byte) is neither: that player's
/// key changed between the polls.
RosterDiff diff_roster(Roster const& before, std::vector<RosterEntry> const& now);

} // namespace hostwarden::events

#include <algorithm>
#include <hostwarden/events/poll_roster.h>

namespace hostwarden::events {

namespace {

// The server lists a player still loading in with an id of zeros.
bool is_known_id(std::string const& id)
{
    return !id.empty() && id.find_first_not_of('0') != std::string::npos;
}

} // namespace

std::string player_key(ward::core::PlayerInfo const& player)
{
    if (is_known_id(player.playerid))
        return player.playerid;
    if (is_known_id(player.userid))
        return player.userid;
    return player.name;
}

std::vector<RosterEntry> roster_entries(std::vector<ward::core::PlayerInfo> const& players)
{
    std::vector<RosterEntry> entries;
    entries.reserve(players.size());
    for (auto const& player : players)
        entries.push_back({ player_key(player), player.name });
    return entries;
}

Roster make_roster(std::vector<RosterEntry> const& entries)
{
    Roster roster;
    for (auto const& entry : entries)
        roster.insert_or_assign(entry.key, entry.name);
    return roster;
}

RosterDiff diff_roster(Roster const& before, std::vector<RosterEntry> const& now)
{
    RosterDiff diff;
    for (auto const& entry : now)
        if (!before.contains(entry.key))
            diff.joined.push_back(entry.name);
    auto current = make_roster(now);
    for (auto const& [key, name] : before)
        if (!current.contains(key))
            diff.left.push_back(name);

    // A player whose key changed (a placeholder id became known, or an id was lost) shows up on both sides.
    std::vector<std::string> joined;
    for (auto& name : diff.joined) {
        auto same = std::ranges::find(diff.left, name);
        if (same != diff.left.end()) {
            diff.left.erase(same);
            continue;
        }
        joined.push_back(std::move(name));
    }
    diff.joined = std::move(joined);
    return diff;
}

} // namespace hostwarden::events

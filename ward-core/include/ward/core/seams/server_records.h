#pragma once

// What a game server's REST API answers, as the control plane hands it to the core.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

namespace ward::core {

/// JSON members a record does not model, kept verbatim and ordered by name.
using ExtraMembers = std::map<std::string, nlohmann::json>;

/// Answer of the server's info request.
struct ServerInfo {
    std::string version;
    std::string servername;
    std::string description;
    std::string worldguid;
    ExtraMembers extra;

    bool operator==(ServerInfo const&) const = default;
};

/// One online player. `userid` (the Steam id) is empty for players without one.
struct PlayerInfo {
    std::string name;
    std::string playerid;
    std::string userid;
    ExtraMembers extra;

    bool operator==(PlayerInfo const&) const = default;
};

/// The server's live counters; a member the server left out or sent as null is none.
struct ServerMetrics {
    std::optional<double> serverfps;
    std::optional<std::uint32_t> currentplayernum;
    std::optional<double> serverframetime;
    std::optional<std::uint32_t> maxplayernum;
    std::optional<std::uint64_t> uptime;
    ExtraMembers extra;

    bool operator==(ServerMetrics const&) const = default;
};

} // namespace ward::core

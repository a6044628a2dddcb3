#include <cmath>
#include <limits>
#include <optional>
#include <ward/rt/json.h>
#include "decode.h"

namespace ward::api {

namespace {

using Json = rt::json::Json;

std::unexpected<Error> refused() { return std::unexpected(Error::decode()); }

std::optional<Json> parse_object(std::string_view text)
{
    auto value = rt::json::parse(text, rt::json::Duplicates::Refuse);
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(*value);
}

// A modelled text member: absent gives the fallback (when one is allowed), anything but a string is refused.
bool read_text(Json const& object, std::string_view key, std::string& out, bool required)
{
    auto it = object.find(key);
    if (it == object.end())
        return !required;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

template<typename T>
bool read_unsigned(Json const& object, std::string_view key, std::optional<T>& out)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(v);
        return true;
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(v);
        return true;
    }
    // Some server builds write a count as a float ("currentplayernum":3.0): its value is what counts.
    if (it->is_number_float()) {
        auto v = it->get<double>();
        // NB: max() + 1.0 is a power of two, exact as a double, where max() itself would round up to it.
        double const limit = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (!(v >= 0.0) || v >= limit || std::trunc(v) != v)
            return false;
        out = static_cast<T>(v);
        return true;
    }
    return false;
}

bool read_float(Json const& object, std::string_view key, std::optional<double>& out)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_number())
        return false;
    out = it->get<double>();
    return true;
}

core::ExtraMembers extra_of(Json const& object, std::initializer_list<std::string_view> modelled)
{
    core::ExtraMembers extra;
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (auto name : modelled)
            known = known || key == name;
        if (!known)
            extra.emplace(key, value);
    }
    return extra;
}

std::optional<core::PlayerInfo> decode_player(Json const& object)
{
    if (!object.is_object())
        return std::nullopt;
    // A member and its alias are one member: both present is a repeat.
    if ((object.contains("playerid") && object.contains("playerId")) || (object.contains("userid") && object.contains("userId")))
        return std::nullopt;
    core::PlayerInfo player;
    if (!read_text(object, "name", player.name, false))
        return std::nullopt;
    if (!read_text(object, object.contains("playerId") ? "playerId" : "playerid", player.playerid, false))
        return std::nullopt;
    if (!read_text(object, object.contains("userId") ? "userId" : "userid", player.userid, false))
        return std::nullopt;
    player.extra = extra_of(object, { "name", "playerid", "playerId", "userid", "userId" });
    return player;
}

} // namespace

ApiResult<core::ServerInfo> decode_server_info(std::string_view text)
{
    auto object = parse_object(text);
    if (!object)
        return refused();
    core::ServerInfo info;
    if (!read_text(*object, "version", info.version, true) || !read_text(*object, "servername", info.servername, true)
        || !read_text(*object, "description", info.description, true) || !read_text(*object, "worldguid", info.worldguid, true))
        return refused();
    info.extra = extra_of(*object, { "version", "servername", "description", "worldguid" });
    return info;
}

ApiResult<std::vector<core::PlayerInfo>> decode_players(std::string_view text)
{
    auto object = parse_object(text);
    if (!object)
        return refused();
    auto list = object->find("players");
    if (list == object->end() || !list->is_array())
        return refused();
    std::vector<core::PlayerInfo> players;
    players.reserve(list->size());
    for (auto const& element : *list) {
        auto player = decode_player(element);
        if (!player)
            return refused();
        players.push_back(std::move(*player));
    }
    return players;
}

ApiResult<core::ServerMetrics> decode_metrics(std::string_view text)
{
    auto object = parse_object(text);
    if (!object)
        return refused();
    core::ServerMetrics metrics;
    if (!read_float(*object, "serverfps", metrics.serverfps) || !read_unsigned(*object, "currentplayernum", metrics.currentplayernum)
        || !read_float(*object, "serverframetime", metrics.serverframetime) || !read_unsigned(*object, "maxplayernum", metrics.maxplayernum)
        || !read_unsigned(*object, "uptime", metrics.uptime))
        return refused();
    metrics.extra = extra_of(*object, { "serverfps", "currentplayernum", "serverframetime", "maxplayernum", "uptime" });
    return metrics;
}

} // namespace ward::api

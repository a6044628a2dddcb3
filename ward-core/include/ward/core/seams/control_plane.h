#pragma once

// The REST administration API of one instance's server. Every operation is asynchronous and answers its result or
// a CoreError: a refused password is Unauthorized, a time-out Timeout, any other failure Api.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/seams/server_records.h>

namespace ward::core {

/// The game server's REST operations, in their fixed order; shared by many tasks at once.
class ControlPlane {
public:
    virtual ~ControlPlane() = default;

    /// Its version, name, description and world id.
    virtual boost::asio::awaitable<CoreErrorOr<ServerInfo>> info() = 0;
    /// The players online.
    virtual boost::asio::awaitable<CoreErrorOr<std::vector<PlayerInfo>>> players() = 0;
    /// Frame rate, frame time, players, player limit, uptime.
    virtual boost::asio::awaitable<CoreErrorOr<ServerMetrics>> metrics() = 0;
    /// Broadcasts a message to all players.
    virtual boost::asio::awaitable<CoreErrorOr<void>> announce(std::string message) = 0;
    /// Saves the world now.
    virtual boost::asio::awaitable<CoreErrorOr<void>> save() = 0;
    /// Shuts down after `waittime_secs` seconds, showing the message.
    virtual boost::asio::awaitable<CoreErrorOr<void>> shutdown(std::string message, std::uint32_t waittime_secs) = 0;
    /// Stops at once.
    virtual boost::asio::awaitable<CoreErrorOr<void>> force_stop() = 0;
    virtual boost::asio::awaitable<CoreErrorOr<void>> kick(std::string userid, std::string message) = 0;
    virtual boost::asio::awaitable<CoreErrorOr<void>> ban(std::string userid, std::string message) = 0;
    virtual boost::asio::awaitable<CoreErrorOr<void>> unban(std::string userid) = 0;
};

using ControlPlaneHandle = std::shared_ptr<ControlPlane>;

} // namespace ward::core

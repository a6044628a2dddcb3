#pragma once
// The page clients connected over the bridge's WebSocket: channel messages to one client, window events to every
// client that listens for them. Thread-safe.

#include <cstdint>
#include <functional>
#include <hostwarden/commands/call.h>
#include <hostwarden/shell/window_events.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace hostwarden::shell {

/// The connected clients and their event listeners.
class EventHub : public WindowEvents, public std::enable_shared_from_this<EventHub> {
public:
    /// Only the registered typed events may be emitted.
    explicit EventHub(TypedEvents events = application_events())
        : m_events(std::move(events))
    {
    }

    /// Queues one text message to the client; false when its queue is full or closed.
    using Sender = std::function<bool(std::string)>;

    std::uint64_t add_client(Sender);
    void remove_client(std::uint64_t client);
    bool has_client(std::uint64_t client) const;

    /// Sends {"kind":"channel","id":…,"message":…} to the client.
    bool send_channel(std::uint64_t client, std::uint64_t channel, nlohmann::json const& message);
    /// Registers a listener of the client for the event; answers its id.
    std::uint32_t listen(std::uint64_t client, std::string event);
    /// Removes a listener of the client; false when it had none of that id.
    bool unlisten(std::uint64_t client, std::uint32_t listener);
    /// Delivers {"kind":"event","event":…,"id":<listener>,"payload":…} to every listener of a typed event.
    bool emit(std::string_view event, nlohmann::json const& payload) override;

    /// The calling window of a request made by the client (0 when the request named none).
    std::shared_ptr<commands::WindowLink> window_of(std::uint64_t client);

private:
    bool send(std::uint64_t client, std::string text);
    struct Listener {
        std::uint64_t client;
        std::string event;
    };
    TypedEvents const m_events;
    mutable std::mutex m_mutex;
    std::uint64_t m_next_client { 1 };
    std::uint32_t m_next_listener { 1 };
    std::map<std::uint64_t, Sender> m_clients;
    std::map<std::uint32_t, Listener> m_listeners;
};

} // namespace hostwarden::shell

#pragma once
// The page clients connected over the bridge's WebSocket: channel messages to one client, window events to every
// client that listens for them, and a lag notice to a client whose queue overflowed. Thread-safe.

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
#include <string_view>

namespace hostwarden::shell {

/// The event name of the lag notice, {"kind":"event","event":"hostwarden://lagged","id":0,"payload":{"missed":N}}:
/// the client's queue was full and N messages (events and channel messages) never reached it. Id 0 names no
/// listener; every page gets it and should refetch what it shows.
inline constexpr std::string_view lagged_event = "hostwarden://lagged";

/// The connected clients and their event listeners.
class EventHub : public WindowEvents, public std::enable_shared_from_this<EventHub> {
public:
    /// Only the registered typed events may be emitted.
    explicit EventHub(TypedEvents events = application_events())
        : m_events(std::make_shared<TypedEvents>(std::move(events)))
    {
    }

    /// Queues one text message to the client; false when its queue is full or closed. Called from any thread.
    using Sender = std::function<bool(std::string)>;

    std::uint64_t add_client(Sender);
    void remove_client(std::uint64_t client);
    bool has_client(std::uint64_t client) const;

    /// Sends {"kind":"channel","id":…,"message":…} to the client.
    bool send_channel(std::uint64_t client, std::uint64_t channel, nlohmann::json const& message);
    /// The same with the message already written as JSON text; tells a full queue from a gone client.
    commands::ChannelSend send_channel_text(std::uint64_t client, std::uint64_t channel, std::string_view message_json,
                                            commands::WhenFull when_full);
    /// Registers a listener of the client for the event; answers its id.
    std::uint32_t listen(std::uint64_t client, std::string event);
    /// Removes a listener of the client; false when it had none of that id.
    bool unlisten(std::uint64_t client, std::uint32_t listener);
    /// Delivers {"kind":"event","event":…,"id":<listener>,"payload":…} to every listener of a typed event.
    bool emit(std::string_view event, nlohmann::json const& payload) override;
    bool emit_text(std::string_view event, std::string_view payload_json) override;
    /// The registry the hub delivers for; the shell puts it into the shared state for the typed emit.
    std::shared_ptr<TypedEvents> registry() const { return m_events; }

    /// Queues the client's lag notice when it missed messages and the notice is not queued yet. The client's
    /// writer calls it each time it took a message off the queue, so the notice gets in as soon as there is room,
    /// even when nothing more is sent. Any message sent to a lagging client tries the notice first.
    void flush_lag(std::uint64_t client);
    /// Messages the client missed that no queued lag notice has reported yet.
    std::uint64_t missed(std::uint64_t client) const;

    /// The calling window of a request made by the client (0 when the request named none).
    std::shared_ptr<commands::WindowLink> window_of(std::uint64_t client);

private:
    bool send(std::uint64_t client, std::string text);
    commands::ChannelSend send_text(std::uint64_t client, std::string text, commands::WhenFull when_full);
    struct Client {
        Sender sender;
        std::uint64_t missed { 0 };
    };
    struct Listener {
        std::uint64_t client;
        std::string event;
    };
    std::shared_ptr<TypedEvents> const m_events;
    mutable std::mutex m_mutex;
    std::uint64_t m_next_client { 1 };
    std::uint32_t m_next_listener { 1 };
    std::map<std::uint64_t, Client> m_clients;
    std::map<std::uint32_t, Listener> m_listeners;
};

} // namespace hostwarden::shell

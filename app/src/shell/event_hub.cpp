/*
 * Fans text frames out to connected page clients, each reached through a sender callback kept
 * under a numeric client id. Events resolve to listener ids first, then go through the same
 * send_text path as channel messages. One mutex guards the client and listener maps; it is
 * released before a sender runs, so delivery works on copies taken under the lock. A refused frame
 * either adds to the client's missed count, reported later by a lag notice, or is handed back to
 * the caller as Full.
 */
#include "shell/event_hub.h"
#include <fmt/format.h>
#include <hostwarden/context/app_context.h>
#include <vector>
#include <ward/rt/log.h>
#include "shell/log_target.h"

namespace hostwarden::shell {

namespace {

// The page in the main window (or, headless, in a browser tab standing in for it).
class ClientWindow final : public commands::WindowLink {
public:
    // Holds the hub weakly, so a link kept by a long-running command does not keep the hub alive.
    // Once the hub is gone, sends answer false or Gone.
    ClientWindow(std::uint64_t client, std::weak_ptr<EventHub> hub)
        : m_client(client)
        , m_hub(std::move(hub))
    {
    }
    std::string_view label() const override { return context::main_window_label; }
    std::uint64_t client_id() const override { return m_client; }
    bool send_to_channel(std::uint64_t channel, nlohmann::json const& message) override
    {
        auto hub = m_hub.lock();
        return hub && hub->send_channel(m_client, channel, message);
    }
    commands::ChannelSend send_text_to_channel(std::uint64_t channel, std::string_view message_json, commands::WhenFull when_full) override
    {
        auto hub = m_hub.lock();
        return hub ? hub->send_channel_text(m_client, channel, message_json, when_full) : commands::ChannelSend::Gone;
    }

private:
    std::uint64_t m_client;
    std::weak_ptr<EventHub> m_hub;
};

// Compact single-line JSON. The replace handler swaps invalid UTF-8 for U+FFFD, where the default
// handler would throw on such a string.
std::string dump(nlohmann::json const& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace

std::uint64_t EventHub::add_client(Sender sender)
{
    std::lock_guard lock { m_mutex };
    // Ids count up from 1 and are not handed out again after a removal, so a stale id finds no
    // client instead of a newer one.
    auto id = m_next_client++;
    m_clients.emplace(id, Client { std::move(sender) });
    return id;
}

void EventHub::remove_client(std::uint64_t client)
{
    std::lock_guard lock { m_mutex };
    m_clients.erase(client);
    // The listeners go under the same lock as the client; otherwise emit_text would keep picking
    // targets that no longer exist.
    std::erase_if(m_listeners, [client](auto const& entry) { return entry.second.client == client; });
}

bool EventHub::has_client(std::uint64_t client) const
{
    std::lock_guard lock { m_mutex };
    return m_clients.contains(client);
}

bool EventHub::send(std::uint64_t client, std::string text)
{
    // False covers both a gone client and a full queue; in the second case the loss has been
    // counted for the lag notice.
    return send_text(client, std::move(text), commands::WhenFull::CountMissed) == commands::ChannelSend::Sent;
}

commands::ChannelSend EventHub::send_text(std::uint64_t client, std::string text, commands::WhenFull when_full)
{
    // The copy lets the sender run without the mutex, so it may call back into the hub. It also
    // means a sender can still be running after remove_client returned, so whatever it captures
    // must stay valid that long.
    Sender sender;
    {
        std::lock_guard lock { m_mutex };
        auto it = m_clients.find(client);
        if (it == m_clients.end())
            return commands::ChannelSend::Gone;
        sender = it->second.sender;
    }
    // The notice goes ahead of the message, so the page learns of the gap before what came after it.
    flush_lag(client);
    if (sender(std::move(text)))
        return commands::ChannelSend::Sent;
    // Under Refuse the caller learns that the message was not queued, so it is not counted as
    // missed and causes no lag notice.
    if (when_full == commands::WhenFull::Refuse)
        return commands::ChannelSend::Full;
    std::uint64_t missed = 0;
    {
        std::lock_guard lock { m_mutex };
        // Looked up again because the client may have been removed while the lock was off; missed
        // then stays 0 and nothing is logged.
        if (auto it = m_clients.find(client); it != m_clients.end())
            missed = ++it->second.missed;
    }
    // One line when the client starts lagging; the notice's line gives the count.
    if (missed == 1)
        ward::rt::log::warn(log_target, "a window fell behind and missed a message", { { "client", client } });
    return commands::ChannelSend::Full;
}

void EventHub::flush_lag(std::uint64_t client)
{
    Sender sender;
    std::uint64_t missed = 0;
    {
        std::lock_guard lock { m_mutex };
        auto it = m_clients.find(client);
        if (it == m_clients.end() || it->second.missed == 0)
            return;
        // Taken out while the notice is tried: a message missed meanwhile adds to the next notice.
        missed = std::exchange(it->second.missed, 0);
        sender = it->second.sender;
    }
    if (sender(dump({ { "kind", "event" }, { "event", lagged_event }, { "id", 0 }, { "payload", { { "missed", missed } } } }))) {
        ward::rt::log::info(log_target, "told a window how many messages it missed", { { "client", client }, { "missed", missed } });
        return;
    }
    // The notice was refused, so its count goes back by adding, not assigning: with 3 taken out
    // and 2 more missed meanwhile, the total becomes 5.
    std::lock_guard lock { m_mutex };
    if (auto it = m_clients.find(client); it != m_clients.end())
        it->second.missed += missed;
}

std::uint64_t EventHub::missed(std::uint64_t client) const
{
    std::lock_guard lock { m_mutex };
    auto it = m_clients.find(client);
    return it == m_clients.end() ? 0 : it->second.missed;
}

bool EventHub::send_channel(std::uint64_t client, std::uint64_t channel, nlohmann::json const& message)
{
    return send(client, dump({ { "kind", "channel" }, { "id", channel }, { "message", message } }));
}

commands::ChannelSend EventHub::send_channel_text(std::uint64_t client, std::uint64_t channel, std::string_view message_json,
                                                  commands::WhenFull when_full)
{
    // Written by hand around the message's text, so the message keeps its member order; the frame's own members
    // in the order `send_channel` writes them.
    return send_text(client, fmt::format(R"({{"id":{},"kind":"channel","message":{}}})", channel, message_json), when_full);
}

std::uint32_t EventHub::listen(std::uint64_t client, std::string event)
{
    std::lock_guard lock { m_mutex };
    auto id = m_next_listener++;
    m_listeners.emplace(id, Listener { client, std::move(event) });
    return id;
}

bool EventHub::unlisten(std::uint64_t client, std::uint32_t listener)
{
    std::lock_guard lock { m_mutex };
    auto it = m_listeners.find(listener);
    // Listener ids are shared by all clients, so the owner is checked too: a client cannot remove
    // another's listener by guessing its id.
    if (it == m_listeners.end() || it->second.client != client)
        return false;
    m_listeners.erase(it);
    return true;
}

bool EventHub::emit(std::string_view event, nlohmann::json const& payload) { return emit_text(event, dump(payload)); }

// True means the event is registered, not that it arrived: the result stays true with no listeners
// or with full queues.
bool EventHub::emit_text(std::string_view event, std::string_view payload_json)
{
    if (!m_events->contains(event)) {
        ward::rt::log::error("hostwarden_lib::shell", "refused to emit an unregistered window event", { { "event", event } });
        return false;
    }
    // Targets are collected first because send takes the same non-recursive mutex and would
    // deadlock inside this loop's lock.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> targets;
    {
        std::lock_guard lock { m_mutex };
        for (auto const& [id, listener] : m_listeners)
            if (listener.event == event)
                targets.emplace_back(listener.client, id);
    }
    // Written by hand around the payload's text, so the payload keeps its member order.
    auto head = fmt::format(R"({{"kind":"event","event":{},"id":)", dump(std::string { event }));
    // For event "a", listener 7 and payload 1 the frame is
    // {"kind":"event","event":"a","id":7,"payload":1}. A client with two listeners for the event
    // gets two frames.
    for (auto [client, id] : targets)
        send(client, fmt::format(R"({}{},"payload":{}}})", head, id, payload_json));
    return true;
}

std::shared_ptr<commands::WindowLink> EventHub::window_of(std::uint64_t client)
{
    // The hub must be owned by a shared_ptr; otherwise weak_from_this is empty and the link
    // reports the client as gone.
    return std::make_shared<ClientWindow>(client, weak_from_this());
}

} // namespace hostwarden::shell

#pragma once

// The subscriptions of the live event stream: `events_subscribe` sends the held events first and starts a
// forwarding task that carries every later batch to the window's channel; a new subscription replaces the previous
// one, and `events_unsubscribe` stops the current one.
//
// Exactly once: the receiver is made and the held list taken under the held lock, so each batch reaches the new
// subscriber either in the held list or through the receiver. The old forwarding task is stopped by a flag its
// sends check under the subscription's send lock, so once `events_subscribe` has returned the old channel gets
// nothing more (a cancellation alone could land after a send in flight).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <hostwarden/commands/invocation.h>
#include <hostwarden/events/event_bus.h>
#include <span>

namespace hostwarden::events {

/// Serialises the batch and hands it to the channel as one message.
commands::ChannelSend send_ui_event_batch(commands::Channel const& channel, std::span<UiEvent const> batch, commands::WhenFull);

/// One subscription's channel and forwarding task.
class Subscription {
public:
    enum class Delivery : std::uint8_t { Sent, Full, Gone, Stopped };

    explicit Subscription(commands::Channel channel)
        : m_channel(std::move(channel))
    {
    }

    /// Sends under the send lock, unless the subscription was stopped.
    Delivery deliver(std::string_view batch_json, commands::WhenFull when_full);
    /// Sets the stop flag under the send lock (so a send in flight has ended when this returns), then cancels the
    /// task. Never waits for the task to end.
    void stop();

    void set_task(ward::rt::TaskScope::Task task) { m_task = std::move(task); }
    ward::rt::TaskScope::Task const& task() const { return m_task; }

private:
    std::mutex m_send_mutex;
    bool m_stopped { false };
    commands::Channel m_channel;
    ward::rt::TaskScope::Task m_task;
};

/// The forwarding task of one subscription: every batch of its receiver to the channel, in order. Ends when the
/// channel is gone, the subscription is stopped or the broadcast closes. A receiver that fell behind skips what
/// it missed; a full window queue is waited out by `policy`, then the batch counts as missed.
boost::asio::awaitable<void> forward_event_batches(std::shared_ptr<Subscription> subscription,
                                                   ward::rt::BroadcastReceiver<Batch> receiver, FullQueuePolicy policy);

/// `events_subscribe` on a read channel: answers the new subscription's id.
std::uint32_t subscribe_events(EventBus& bus, commands::Channel channel);
/// `events_unsubscribe`: stops the current subscription when `id` names it; anything else changes nothing.
void unsubscribe_events(EventBus& bus, std::uint32_t id);

} // namespace hostwarden::events

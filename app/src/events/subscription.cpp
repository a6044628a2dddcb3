/*
 * Delivers event batches to a window channel, with one current subscription per bus. A new
 * subscription first receives the events held since startup, then a forwarding task sends it the
 * live batches, and the subscription it replaces is stopped. Stopping and sending share a mutex
 * inside Subscription, while the bus's forwarder mutex guards which subscription is current.
 */
#include <boost/asio/this_coro.hpp>
#include <hostwarden/events/subscription.h>
#include <ward/rt/log.h>

namespace hostwarden::events {

namespace asio = boost::asio;
using commands::ChannelSend;
using commands::WhenFull;

namespace {

constexpr std::string_view log_target = "hostwarden_lib::commands";

} // namespace

ChannelSend send_ui_event_batch(commands::Channel const& channel, std::span<UiEvent const> batch, WhenFull when_full)
{
    return channel.send_text(ui_event_batch_json(batch), when_full);
}

// The stop check and the send happen under one lock. Once stop() has returned, no further batch
// can reach the channel, even if the task has not yet noticed its cancellation.
Subscription::Delivery Subscription::deliver(std::string_view batch_json, WhenFull when_full)
{
    std::lock_guard lock { m_send_mutex };
    if (m_stopped)
        return Delivery::Stopped;
    switch (m_channel.send_text(batch_json, when_full)) {
    case ChannelSend::Sent: return Delivery::Sent;
    case ChannelSend::Full: return Delivery::Full;
    case ChannelSend::Gone: return Delivery::Gone;
    }
    return Delivery::Gone;
}

void Subscription::stop()
{
    {
        std::lock_guard lock { m_send_mutex };
        m_stopped = true;
    }
    // Cancelled outside the lock, which only has to cover the flag that deliver() reads.
    m_task.cancel();
}

asio::awaitable<void> forward_event_batches(std::shared_ptr<Subscription> subscription, ward::rt::BroadcastReceiver<Batch> receiver,
                                            FullQueuePolicy policy)
{
    auto& clock = policy.clock ? *policy.clock : ward::rt::real_clock();
    for (;;) {
        auto item = co_await receiver.recv();
        if (std::holds_alternative<ward::rt::Lagged>(item))
            continue; // The missed batches are skipped; the window's own lag notice is the bridge's.
        auto const* batch = std::get_if<Batch>(&item);
        if (!batch)
            co_return; // The broadcast closed, or the task was cancelled.
        auto text = ui_event_batch_json(**batch);
        // A full window queue is the window lagging, never the window gone: wait briefly, then count it missed.
        auto give_up = clock.now() + policy.budget;
        for (;;) {
            // Decided before the attempt, so the final attempt is the one that counts the batch as
            // missed. With a budget of 100 ms and a retry every 30 ms, the tries at 0, 30, 60 and
            // 90 ms are refusable and the one at 120 ms is the last. A budget of zero makes the
            // first try the last.
            auto const last_try = clock.now() >= give_up;
            auto delivered = subscription->deliver(text, last_try ? WhenFull::CountMissed : WhenFull::Refuse);
            if (delivered == Subscription::Delivery::Gone || delivered == Subscription::Delivery::Stopped)
                co_return;
            if (delivered == Subscription::Delivery::Sent || last_try)
                break;
            co_await clock.wait_for(policy.retry_every);
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
        }
    }
}

std::uint32_t subscribe_events(EventBus& bus, commands::Channel channel)
{
    auto const id = bus.next_subscription.fetch_add(1);
    auto& outlet = *bus.outlet;
    std::vector<UiEvent> taken;
    ward::rt::BroadcastReceiver<Batch> receiver;
    {
        // Subscribing and emptying the held list form one step for anyone else who takes this
        // mutex, so no holder of it sees a receiver alongside events still waiting to be taken.
        std::lock_guard held { outlet.held_mutex };
        receiver = outlet.batches.subscribe();
        taken.assign(std::make_move_iterator(outlet.held.begin()), std::make_move_iterator(outlet.held.end()));
        outlet.held.clear();
    }
    // Before the forwarding task exists, so the held events precede every live batch.
    if (!taken.empty() && send_ui_event_batch(channel, taken, WhenFull::Refuse) != ChannelSend::Sent) {
        ward::rt::log::warn(log_target, "the events channel was gone before the held startup notices could be sent");
        std::lock_guard held { outlet.held_mutex };
        // The unsent events go back in front of anything held meanwhile, which keeps them in
        // order. If that exceeds the limit, the oldest are dropped: with a limit of 3, returning a
        // and b before c and d leaves b, c and d.
        outlet.held.insert(outlet.held.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        while (outlet.held.size() > held_event_limit)
            outlet.held.pop_front();
    }
    auto subscription = std::make_shared<Subscription>(std::move(channel));
    // The task must be set before the subscription is published below, because stop() on a
    // published subscription cancels that task.
    subscription->set_task(bus.tasks->spawn(forward_event_batches(subscription, std::move(receiver), bus.full_queue), "events forwarder"));
    std::shared_ptr<Subscription> previous;
    {
        std::lock_guard slot { bus.forwarder.mutex };
        bus.forwarder.id = id;
        previous = std::exchange(bus.forwarder.current, std::move(subscription));
    }
    if (previous) {
        // Stopped after the forwarder mutex is released, since stop() may have to wait for a send
        // in progress.
        previous->stop();
        ward::rt::log::debug(log_target, "replaced the previous events_subscribe forwarder");
    }
    return id;
}

void unsubscribe_events(EventBus& bus, std::uint32_t id)
{
    std::shared_ptr<Subscription> current;
    {
        std::lock_guard slot { bus.forwarder.mutex };
        // The id check makes a late call harmless to a newer subscription: if 4 was replaced by 5,
        // unsubscribing 4 leaves 5 running.
        if (bus.forwarder.current && bus.forwarder.id == id)
            current = std::exchange(bus.forwarder.current, nullptr);
    }
    if (!current)
        return;
    current->stop();
    ward::rt::log::debug(log_target, "events_subscribe forwarder unregistered", { { "subscription", id } });
}

} // namespace hostwarden::events

#pragma once

// The event pump's shared handle, handed to commands as `bus`: the event queue producers push onto, the batch
// broadcast that subscriptions read, the held list of batches flushed while nobody subscribed, and the slot of
// the current subscription.
//
// Lock order: the held lock before the broadcast's own lock (the batcher's flush and `events_subscribe` both take
// them so), and the forwarder slot's lock only after the held lock is released.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <hostwarden/wire/live_events.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/rt/channel/broadcast.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/clock.h>
#include <ward/rt/task_scope.h>

namespace hostwarden::events {

/// One batch as the broadcast carries it: shared, so each receiver's clone is a pointer copy.
using Batch = std::shared_ptr<std::vector<UiEvent> const>;

inline constexpr std::size_t event_queue_capacity = 1024;
inline constexpr std::size_t batch_broadcast_capacity = 256;
inline constexpr std::size_t held_event_limit = 256;

/// Where the batcher's batches go: to the subscribers, or, while there is none, to the held list.
struct BatchOutlet {
    std::mutex held_mutex;
    /// Events flushed while nobody subscribed, oldest first; never more than `held_event_limit`.
    std::deque<UiEvent> held;
    ward::rt::BroadcastSender<Batch> batches { batch_broadcast_capacity };
};

/// Appends events to the held list (its lock held) and drops the oldest beyond the limit.
void hold_events(std::deque<UiEvent>& held, std::vector<UiEvent> const& events);

class Subscription;

/// How a subscription's forwarding task treats a window whose queue is full: it tries again every `retry_every`
/// until `budget` has passed, then counts the batch as missed and goes on. A gone window ends it.
struct FullQueuePolicy {
    std::chrono::milliseconds retry_every { 10 };
    std::chrono::milliseconds budget { 250 };
    ward::rt::Clock* clock { nullptr }; // The machine's clock when none.
};

/// The current subscription: the id of the latest `events_subscribe`, and its forwarding task until
/// `events_unsubscribe` with that id takes it out.
struct ForwarderSlot {
    std::mutex mutex;
    std::optional<std::uint32_t> id;
    std::shared_ptr<Subscription> current;
};

/// The pump's shared handle. Made once by `start_event_pump`; always shared.
struct EventBus {
    /// `executor` (the runtime) runs the pump's tasks and the subscriptions' forwarding tasks.
    explicit EventBus(boost::asio::any_io_executor executor);

    /// Ends the pump: the current subscription first (its channel gets nothing more), then every task of the pump
    /// (batcher, forwarder, join worker, poll tasks, forwarding tasks), and then awaits the writes those tasks
    /// handed off, which are not cancelled: a metric sample or join notification under way lands before this
    /// completes. For the application's shutdown, before the metrics store and the notifier go.
    boost::asio::awaitable<void> stop();

    boost::asio::any_io_executor executor;
    ward::rt::MailboxSender<UiEvent> event_queue;
    std::shared_ptr<BatchOutlet> outlet;
    ForwarderSlot forwarder;
    /// The subscription ids, from 0, wrapping at 2^32.
    std::atomic<std::uint32_t> next_subscription { 0 };
    FullQueuePolicy full_queue;
    /// The pump's tasks; `stop` cancels them.
    std::shared_ptr<ward::rt::TaskScope> tasks;
    /// The writes the pump's tasks hand off and never wait for (metric samples, join deliveries): they outlive the
    /// task that started them, and `stop` awaits them instead of cancelling them.
    std::shared_ptr<ward::rt::TaskScope> writes;
};

/// Offers a command's console line to the event queue without waiting; a full or closed queue drops it with a
/// debug line. Never fails.
void push_console_line(EventBus& bus, UiEvent event);

} // namespace hostwarden::events

#pragma once

// The batcher: turns the event queue's single events into batches of at most 64, or what came within 100 ms of a
// batch's first event, and flushes each to the subscribers or, while there is none, to the held list.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <hostwarden/events/event_bus.h>

namespace hostwarden::events {

struct BatchPolicy {
    std::size_t limit { 64 };
    std::chrono::milliseconds window { 100 };
    ward::rt::Clock* clock { nullptr }; // The machine's clock when none.
};

/// Sends the batch when the broadcast has a receiver, else holds its events; under the held lock, so a batch is
/// never both held and sent, nor neither.
void flush_batch(BatchOutlet& outlet, std::vector<UiEvent> batch);

/// Runs until every sender of the event queue is gone; a batch being collected then is flushed first.
boost::asio::awaitable<void> batch_ui_events(ward::rt::MailboxReceiver<UiEvent> queue, std::shared_ptr<BatchOutlet> outlet,
                                             BatchPolicy policy);

} // namespace hostwarden::events

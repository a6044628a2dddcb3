#include <hostwarden/events/batcher.h>
#include <ward/rt/channel/first_ready.h>

namespace hostwarden::events {

void flush_batch(BatchOutlet& outlet, std::vector<UiEvent> batch)
{
    std::lock_guard held { outlet.held_mutex };
    // A receiver is only ever added under the held lock, so a count of 0 stays 0 until the flush ends. One that
    // goes away between the count and the send makes the send answer 0, and the events are held all the same.
    if (outlet.batches.receiver_count() > 0) {
        auto shared = std::make_shared<std::vector<UiEvent> const>(std::move(batch));
        if (outlet.batches.send(shared) > 0)
            return;
        hold_events(outlet.held, *shared);
        return;
    }
    hold_events(outlet.held, batch);
}

boost::asio::awaitable<void> batch_ui_events(ward::rt::MailboxReceiver<UiEvent> queue, std::shared_ptr<BatchOutlet> outlet,
                                             BatchPolicy policy)
{
    auto& clock = policy.clock ? *policy.clock : ward::rt::real_clock();
    for (;;) {
        // No timer runs while the queue is idle.
        auto first = co_await queue.recv();
        if (!first)
            co_return;
        std::vector<UiEvent> batch;
        batch.reserve(std::min<std::size_t>(policy.limit, 16));
        batch.push_back(std::move(*first));
        auto window = ward::rt::Deadline::in(clock, policy.window);
        bool closed = false;
        while (batch.size() < policy.limit) {
            // A waiting event always goes before the timer: the queue is the first source.
            if (auto next = queue.try_recv()) {
                batch.push_back(std::move(*next));
                continue;
            }
            if (queue.is_closed()) {
                closed = true;
                break;
            }
            auto ready = co_await ward::rt::first_ready(queue, window);
            if (!ready) {
                closed = true; // Cancelled: what was collected still leaves.
                break;
            }
            if (*ready == 1)
                break;
        }
        flush_batch(*outlet, std::move(batch));
        if (closed)
            co_return;
    }
}

} // namespace hostwarden::events

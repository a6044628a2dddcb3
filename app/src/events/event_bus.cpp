/*
 * Sets up and shuts down the event pump's task scopes, and bounds what piles up when events are
 * not taken quickly enough.
 */
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/subscription.h>
#include <ward/rt/log.h>

namespace hostwarden::events {

EventBus::EventBus(boost::asio::any_io_executor executor_)
    : executor(executor_)
    , tasks(std::make_shared<ward::rt::TaskScope>(executor_, "event pump"))
    , writes(std::make_shared<ward::rt::TaskScope>(executor_, "event pump writes"))
{
}

boost::asio::awaitable<void> EventBus::stop()
{
    // Taken out under the lock but stopped after its release, so the subscription's stop does not
    // run with forwarder.mutex held.
    std::shared_ptr<Subscription> current;
    {
        std::lock_guard lock { forwarder.mutex };
        current = std::move(forwarder.current);
        forwarder.id.reset();
    }
    if (current)
        current->stop();
    // Only the pump tasks are cancelled; writes already handed over are left to finish.
    tasks->cancel(boost::asio::cancellation_type::terminal);
    co_await tasks->join();
    // Only now: a poll task still running could hand off one more write.
    co_await writes->join();
}

// Takes no lock itself; flush_batch calls it with held_mutex locked. Trimming from the front keeps
// the newest events: if the deque is full, 3 new events push out the 3 oldest.
void hold_events(std::deque<UiEvent>& held, std::vector<UiEvent> const& events)
{
    held.insert(held.end(), events.begin(), events.end());
    while (held.size() > held_event_limit)
        held.pop_front();
}

void push_console_line(EventBus& bus, UiEvent event)
{
    // try_send does not wait, so a full queue costs the line, not the caller's time.
    auto status = bus.event_queue.try_send(std::move(event));
    if (status == ward::rt::SendStatus::Sent)
        return;
    ward::rt::log::debug("hostwarden_lib::events", "dropping a command console line: the event pump is saturated",
                         { { "error", status == ward::rt::SendStatus::Full ? "the event queue is full" : "the event queue is closed" } });
}

} // namespace hostwarden::events

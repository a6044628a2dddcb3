#include <hostwarden/events/event_bus.h>
#include <ward/rt/log.h>

namespace hostwarden::events {

void hold_events(std::deque<UiEvent>& held, std::vector<UiEvent> const& events)
{
    held.insert(held.end(), events.begin(), events.end());
    while (held.size() > held_event_limit)
        held.pop_front();
}

void push_console_line(EventBus& bus, UiEvent event)
{
    auto status = bus.event_queue.try_send(std::move(event));
    if (status == ward::rt::SendStatus::Sent)
        return;
    ward::rt::log::debug("hostwarden_lib::events", "dropping a command console line: the event pump is saturated",
                         { { "error", status == ward::rt::SendStatus::Full ? "the event queue is full" : "the event queue is closed" } });
}

} // namespace hostwarden::events

#include <ward/instance/manager/events.h>

namespace ward::instance {

EventSender make_event_channel(std::size_t capacity) { return std::make_shared<rt::BroadcastSender<ManagerEvent>>(capacity); }

ManagerEvent make_event(core::InstanceId instance, EventKind kind)
{
    return ManagerEvent { .kind = std::move(kind), .ts = std::chrono::system_clock::now(), .instance = instance };
}

void publish_event(EventSender const& sender, ManagerEvent event)
{
    // NB: the ring keeps an event even without subscribers, but a receiver only reads what was sent after it
    // subscribed, so such an event is never seen by anyone.
    if (sender->receiver_count() == 0)
        return;
    sender->send(std::move(event));
}

} // namespace ward::instance

#include <hostwarden/commands/bodies.h>
#include <hostwarden/events/subscription.h>

namespace hostwarden::commands {

namespace {

// Arguments first: a malformed call changes nothing and uses up no subscription id.
Outcome events_subscribe_body(Invocation& invocation)
{
    auto channel = invocation.channel("channel");
    if (!channel)
        return std::unexpected(std::move(channel).error());
    auto bus = invocation.state<events::EventBus>("bus");
    if (!bus)
        return std::unexpected(std::move(bus).error());
    return events::subscribe_events(**bus, std::move(*channel));
}

Outcome events_unsubscribe_body(Invocation& invocation)
{
    auto subscription = invocation.u32("subscription");
    if (!subscription)
        return std::unexpected(std::move(subscription).error());
    auto bus = invocation.state<events::EventBus>("bus");
    if (!bus)
        return std::unexpected(std::move(bus).error());
    events::unsubscribe_events(**bus, *subscription);
    return nullptr;
}

} // namespace

std::vector<CommandBody> event_bodies()
{
    return {
        { "events_subscribe", events_subscribe_body, {} },
        { "events_unsubscribe", events_unsubscribe_body, {} },
    };
}

} // namespace hostwarden::commands

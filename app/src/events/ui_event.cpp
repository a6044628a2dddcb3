/*
 * Stamps UI events with a time in Unix milliseconds, where the shorter overloads fill in the clock
 * and pass the work on.
 */
#include <hostwarden/events/ui_event.h>

namespace hostwarden::events {

// Fractions of a millisecond are cut off, and times before 1970 give 0.
double unix_ms(ward::rt::Clock::SystemTime when)
{
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    if (when.time_since_epoch().count() < 0)
        return 0.0;
    return static_cast<double>(since.count());
}

UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind, ward::rt::Clock const& clock)
{
    return build_ui_event(instance, std::move(kind), unix_ms(clock.system_now()));
}

UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind)
{
    return build_ui_event(instance, std::move(kind), ward::rt::real_clock());
}

} // namespace hostwarden::events

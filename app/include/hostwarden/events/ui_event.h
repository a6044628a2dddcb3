#pragma once

// Building a live event: the time stamp from the wall clock, the level from the kind. The records and their JSON
// writers are the wire's (`hostwarden/wire/live_events.h`); this adds what a producer calls.

#include <hostwarden/wire/live_events.h>
#include <ward/rt/clock.h>

namespace hostwarden::events {

/// Whole milliseconds since the Unix epoch as a float (exact up to 2^53 ms); 0 for a time before 1970.
double unix_ms(ward::rt::Clock::SystemTime when);

/// The event stamped now by `clock`, its level derived from the kind. Cannot fail.
UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind, ward::rt::Clock const& clock);
/// The same on the machine's clock.
UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind);

} // namespace hostwarden::events

#pragma once

// What fired scheduled tasks do in the running program: a restart through the manager's restart, a backup through
// the hot backup. Every manager starts with these; tests replace them.

#include <ward/instance/schedule/scheduler.h>

namespace ward::instance {

ScheduleActions standard_schedule_actions();

} // namespace ward::instance

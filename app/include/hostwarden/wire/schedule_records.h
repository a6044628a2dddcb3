#pragma once

// The schedule rows as they cross to and from the front end. The records are the schedule commands' own
// (`ward::instance::ScheduledTaskDto`, `ScheduleSaveResult`); this is their wire form, the action merged into the
// row and tagged by "action".

#include <hostwarden/wire/json_writer.h>
#include <hostwarden/wire/value_reader.h>
#include <ward/instance/schedule/commands.h>

namespace hostwarden::types {

/// {"id", "cron", "action", ["message",] "enabled"}.
void write_scheduled_task(wire::JsonWriter&, ward::instance::ScheduledTaskDto const&);
void write_schedule_save_result(wire::JsonWriter&, ward::instance::ScheduleSaveResult const&);

/// One element of `schedule_save`'s "entries": an object only; `id`, `cron` and `enabled` required, then the
/// action by name or by index 0 to 4; keys that the row does not use are skipped.
wire::ReadResult<ward::instance::ScheduledTaskDto> read_scheduled_task(nlohmann::json const&);
/// The whole "entries" array.
wire::ReadResult<std::vector<ward::instance::ScheduledTaskDto>> read_scheduled_tasks(nlohmann::json const&);

} // namespace hostwarden::types

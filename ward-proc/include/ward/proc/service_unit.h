#pragma once

// Whether this program runs as a service manager's unit. The servers' job cgroups are made inside the program's own
// cgroup, so a manager that stops the unit by signalling its whole cgroup ends every server along with the program,
// before the program's own session end could save and stop them.

#include <optional>
#include <string>
#include <string_view>

namespace ward::proc {

/// The service unit whose cgroup a process is in, from the text of its /proc/<pid>/cgroup: the innermost component
/// of its cgroup path (the unified "0::" line, else the "name=systemd" line of a v1 hierarchy), when it names a
/// ".service". A unit's own sub-cgroup, a session's ".scope" or a slice is none.
std::optional<std::string> service_unit_of(std::string_view cgroup_text);

/// Logs one WARN when the text (this process's /proc/self/cgroup) puts the program in a service unit; answers the unit.
std::optional<std::string> warn_when_in_service_unit(std::string_view cgroup_text);
/// As above, for this process's own /proc/self/cgroup. Blocking (a small /proc read).
std::optional<std::string> warn_when_in_service_unit();

} // namespace ward::proc

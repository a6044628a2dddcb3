/*
 * Finds the systemd service unit a process sits in from the text of its /proc cgroup file, and
 * warns when there is one. The overload without arguments feeds in this process's own file; when
 * that cannot be read it answers nothing and logs nothing.
 */
#include "backend/linux/proc_fs.h"
#include "log_targets.h"

#include <ward/proc/service_unit.h>
#include <ward/rt/log.h>

namespace ward::proc {

std::optional<std::string> service_unit_of(std::string_view cgroup_text)
{
    auto path = os::cgroup_path_in(cgroup_text, "");
    // The v1 systemd hierarchy is asked only when the text has no unified line at all.
    if (!path)
        path = os::cgroup_path_in(cgroup_text, "name=systemd");
    if (!path)
        return std::nullopt;
    while (path->ends_with('/'))
        path->remove_suffix(1);
    // Only the last component counts: "/system.slice/a.service" gives "a.service", but
    // "/system.slice/a.service/sub" gives no unit. Without a slash, npos + 1 wraps to 0 and the
    // whole path is taken.
    auto const last = path->substr(path->rfind('/') + 1);
    constexpr std::string_view suffix = ".service";
    if (last.size() <= suffix.size() || !last.ends_with(suffix))
        return std::nullopt;
    return std::string { last };
}

std::optional<std::string> warn_when_in_service_unit(std::string_view cgroup_text)
{
    auto unit = service_unit_of(cgroup_text);
    if (unit)
        rt::log::warn(backend_target,
            "Hostwarden runs as a service unit and its servers run inside that unit's cgroup: stopping the unit with the default kill mode ends every "
            "server without a save; set KillMode=mixed (or process) in the unit so that only Hostwarden gets SIGTERM and saves and stops its servers",
            { { "unit", *unit } });
    return unit;
}

std::optional<std::string> warn_when_in_service_unit()
{
    auto const text = os::read_small_file("/proc/self/cgroup");
    return text ? warn_when_in_service_unit(*text) : std::nullopt;
}

} // namespace ward::proc

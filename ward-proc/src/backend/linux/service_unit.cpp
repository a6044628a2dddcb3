#include "log_targets.h"

#include <ward/proc/service_unit.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {

/// The path of the line "<id>:<controllers>:<path>" whose controllers are `controllers`.
std::optional<std::string_view> path_of_hierarchy(std::string_view text, std::string_view controllers)
{
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        auto const first = line.find(':');
        auto const second = first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
        if (second != std::string_view::npos && line.substr(first + 1, second - first - 1) == controllers)
            return line.substr(second + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> service_unit_of(std::string_view cgroup_text)
{
    auto path = path_of_hierarchy(cgroup_text, "");
    if (!path)
        path = path_of_hierarchy(cgroup_text, "name=systemd");
    if (!path)
        return std::nullopt;
    while (path->ends_with('/'))
        path->remove_suffix(1);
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

} // namespace ward::proc

#include <ward/instance/manager/port_allocation.h>

#include <array>
#include <fmt/format.h>
#include <utility>

namespace ward::instance {

namespace {

constexpr std::uint32_t highest_port = 65535;

using NamedPort = std::pair<std::string_view, std::uint16_t>;

std::array<NamedPort, 3> named(core::PortAssignment const& ports)
{
    return { NamedPort { "game", ports.game }, NamedPort { "query", ports.query }, NamedPort { "rest", ports.rest } };
}

} // namespace

TakenPorts collect_used_ports(std::map<core::InstanceId, InstanceEntry> const& entries)
{
    TakenPorts taken;
    taken.reserve(entries.size() * 3);
    for (auto const& [id, entry] : entries) {
        taken.insert(entry.spec.ports.game);
        taken.insert(entry.spec.ports.query);
        taken.insert(entry.spec.ports.rest);
    }
    return taken;
}

core::CoreErrorOr<std::uint16_t> next_free_port(std::uint16_t start, TakenPorts& taken)
{
    for (std::uint32_t port = start; port <= highest_port; ++port) {
        auto const candidate = static_cast<std::uint16_t>(port);
        if (taken.insert(candidate).second)
            return candidate;
    }
    return core::fail(core::CoreError::invalid_spec(fmt::format("no free port left at or above {}", start)));
}

core::CoreErrorOr<core::PortAssignment> allocate_ports(TakenPorts const& taken)
{
    auto working = taken;
    // In this order, so the REST port skips a game port just handed out.
    auto game = next_free_port(default_game_port, working);
    if (!game)
        return core::fail(std::move(game).error());
    auto query = next_free_port(default_query_port, working);
    if (!query)
        return core::fail(std::move(query).error());
    auto rest = next_free_port(default_rest_port, working);
    if (!rest)
        return core::fail(std::move(rest).error());
    return core::PortAssignment { .game = *game, .query = *query, .rest = *rest };
}

core::CoreErrorOr<std::uint16_t> adopt_port(
    std::optional<std::int64_t> value, TakenPorts& taken, std::uint16_t start, std::string_view kind, std::vector<std::string>& warnings)
{
    if (!value || *value < 1 || *value > highest_port)
        return next_free_port(start, taken);
    auto const wanted = static_cast<std::uint16_t>(*value);
    if (taken.insert(wanted).second)
        return wanted;
    auto fresh = next_free_port(start, taken);
    if (!fresh)
        return core::fail(std::move(fresh).error());
    warnings.push_back(fmt::format("{} port {} collides with another managed instance; reallocated to {}", kind, wanted, *fresh));
    return *fresh;
}

core::CoreErrorOr<void> validate_instance_ports(core::PortAssignment const& ports, std::map<core::InstanceId, InstanceEntry> const& entries)
{
    auto const ours = named(ports);
    for (auto const& [kind, port] : ours) {
        if (port == 0) {
            return core::fail(core::CoreError::invalid_spec(fmt::format(
                "{} port 0 is not a port: an instance created with it would be launched against port 0 and never be reachable; ports start at 1", kind)));
        }
    }
    constexpr std::array<std::pair<std::size_t, std::size_t>, 3> pairs { { { 0, 1 }, { 0, 2 }, { 1, 2 } } };
    for (auto const& [a, b] : pairs) {
        if (ours[a].second == ours[b].second) {
            return core::fail(core::CoreError::invalid_spec(fmt::format(
                "the {} and {} ports are both {}; one instance cannot bind the same port twice", ours[a].first, ours[b].first, ours[a].second)));
        }
    }
    for (auto const& [id, entry] : entries) {
        auto const theirs = named(entry.spec.ports);
        for (auto const& [kind, port] : ours) {
            for (auto const& [other_kind, other_port] : theirs) {
                if (port == other_port) {
                    return core::fail(core::CoreError::invalid_spec(fmt::format(
                        "{} port {} is already the {} port of instance {}; the two could never run at the same time. Leave `ports` unset to have a free triple allocated.",
                        kind, port, other_kind, entry.spec.slug)));
                }
            }
        }
    }
    return {};
}

} // namespace ward::instance

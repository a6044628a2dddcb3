#include <hostwarden/commands/instance_rows.h>

#include <algorithm>
#include <hostwarden/netcfg/host_address.h>
#include <hostwarden/netcfg/network_layer.h>
#include <set>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

void ManifestObservations::prune(std::vector<std::filesystem::path> const& live)
{
    std::set<std::filesystem::path> const keep { live.begin(), live.end() };
    std::lock_guard lock { m_mutex };
    std::erase_if(m_entries, [&](auto const& entry) { return !keep.contains(entry.first); });
}

std::size_t ManifestObservations::size() const
{
    std::lock_guard lock { m_mutex };
    return m_entries.size();
}

ManifestObservations& manifest_observations()
{
    static ManifestObservations observations;
    return observations;
}

namespace {

std::optional<std::string> last_exit_code_text(ward::instance::ExitCodes const& codes, ward::core::InstanceId id)
{
    auto remembered = codes.find(id);
    if (!remembered || !*remembered || **remembered == 0)
        return std::nullopt;
    return types::exit_code_text(static_cast<std::uint32_t>(**remembered));
}

std::optional<types::StopScheduleDto> stop_schedule(ward::instance::ArmedStops const& stops, ward::core::InstanceId id)
{
    auto pending = stops.pending(id);
    if (!pending)
        return std::nullopt;
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(pending->deadline.time_since_epoch()).count();
    return types::StopScheduleDto { .deadline_ms = static_cast<double>(std::max<std::int64_t>(ms, 0)), .message = pending->message };
}

} // namespace

std::vector<types::InstanceRow> build_instance_rows(RowSources const& sources, ManifestObservations& observations, ward::rt::Clock const& clock)
{
    // Once per call: every instance shares this machine's network position, only the port differs.
    auto const lan = netcfg::lan_address_or_none(*sources.network);
    auto settings = appsettings::load_app_settings_locked(sources.settings_store);
    auto const snapshot = sources.manager->list_instances();

    std::vector<std::filesystem::path> live;
    live.reserve(snapshot.size());
    for (auto const& [spec, state] : snapshot)
        live.push_back(spec.install_dir);

    std::vector<types::InstanceRow> rows;
    rows.reserve(snapshot.size());
    for (auto const& [spec, state] : snapshot) {
        auto const buildid = observations.buildid(spec.install_dir, state, clock, [&]() -> std::optional<std::uint64_t> {
            if (!sources.steam)
                return std::nullopt;
            auto read = sources.steam->installed_buildid(spec.install_dir);
            return read ? *read : std::nullopt;
        });
        bool auto_restart = true;
        if (settings)
            if (auto found = settings->instances.find(spec.id.text()); found != settings->instances.end())
                auto_restart = found->second.auto_restart;
        rows.push_back(types::InstanceRow {
            .spec = spec,
            .state = state,
            .host_address = netcfg::host_address(lan, spec.ports.game),
            .installed_buildid = buildid ? std::optional<std::string> { std::to_string(*buildid) } : std::nullopt,
            .last_exit_code = last_exit_code_text(*sources.manager->exit_codes(), spec.id),
            .auto_restart = auto_restart,
            .stop_scheduled = stop_schedule(*sources.manager->armed_stops(), spec.id),
        });
    }
    observations.prune(live);
    return rows;
}

} // namespace hostwarden::commands

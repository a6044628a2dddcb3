#include <ward/instance/manager/skipped_survivors.h>

#include <fmt/format.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/liveness/liveness.h>

namespace ward::instance {

std::vector<SkippedSurvivor> skipped_survivors(std::filesystem::path const& data_root,
    std::vector<std::pair<std::filesystem::path, core::InstanceId>> const& skipped, CreationTimeFn const& creation_time)
{
    std::vector<SkippedSurvivor> found;
    if (!creation_time)
        return found;
    auto const boot = proc::current_boot_id();
    for (auto const& [path, id] : skipped) {
        if (id == core::InstanceId {})
            continue;
        auto record = core::load_runtime_record(data_root, id);
        if (!record || record->pid == 0)
            continue;
        // A record of another boot names a pid that has been reused since.
        if (record->boot_id && boot && *record->boot_id != *boot)
            continue;
        auto const started = creation_time(record->pid);
        if (started.answer != CreationTime::Answer::StartTime || started.start_time != record->process_start_time)
            continue;
        found.push_back(SkippedSurvivor { id, path, record->pid, record->install_dir });
    }
    return found;
}

std::string skipped_survivor_notice(SkippedSurvivor const& survivor)
{
    return fmt::format("The server of the skipped profile {} is still running as process {} in {}, and nothing supervises it: Hostwarden will not "
                       "restart it after a crash, save it when Hostwarden closes or stop it with the other servers. Repair or restore that profile "
                       "file and restart Hostwarden to take the server back under supervision, or end that process yourself.",
        survivor.profile.string(), survivor.pid, survivor.install_dir.string());
}

} // namespace ward::instance

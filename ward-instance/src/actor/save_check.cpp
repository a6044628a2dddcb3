#include <ward/instance/actor/save_check.h>
#include "actor/log_targets.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <ward/core/save/layout.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

} // namespace

std::string_view save_check_name(SaveCheck check)
{
    switch (check) {
    case SaveCheck::Verified: return "Verified";
    case SaveCheck::Stale: return "Stale";
    case SaveCheck::Missing: return "Missing";
    case SaveCheck::Unreadable: return "Unreadable";
    }
    return "Unreadable";
}

fs::path save_games_root(fs::path const& install_dir)
{
    return core::save::backup_save_games_root(install_dir);
}

SaveTime stop_start_time()
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return SaveTime::clock::now();
    auto since_epoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    auto system = std::chrono::system_clock::time_point { std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch) };
    return std::chrono::file_clock::from_sys(system);
}

SaveCheck verify_save_after_stop(fs::path const& install_dir, SaveTime started, std::string_view instance)
{
    auto const root = save_games_root(install_dir);
    std::error_code error;
    fs::directory_iterator entries { root, error };
    if (error) {
        rt::log::warn(fsops_target, "save verification: save-games directory is unreadable",
            { { "instance", instance }, { "root", root.string() }, { "error", error.message() } });
        return SaveCheck::Unreadable;
    }
    std::optional<fs::path> newest;
    SaveTime newest_time {};
    for (; entries != fs::directory_iterator {}; entries.increment(error)) {
        if (error)
            break; // The listing broke off: what was read so far decides.
        auto const& entry = *entries;
        if (!core::save::is_live_world_dir_name(entry.path().filename().string()))
            continue;
        auto level = entry.path() / "Level.sav";
        std::error_code metadata;
        auto status = fs::status(level, metadata);
        if (metadata || !fs::is_regular_file(status))
            continue; // No such file, not a world directory, no access: skipped without a word.
        auto written = fs::last_write_time(level, metadata);
        if (metadata)
            continue;
        if (!newest || written > newest_time) {
            newest = std::move(level);
            newest_time = written;
        }
    }
    if (!newest) {
        rt::log::warn(fsops_target, "save verification: no Level.sav found after graceful stop", { { "instance", instance }, { "root", root.string() } });
        return SaveCheck::Missing;
    }
    if (newest_time >= started) {
        rt::log::debug(fsops_target, "save verification: ok", { { "instance", instance }, { "level_sav", newest->string() } });
        return SaveCheck::Verified;
    }
    rt::log::warn(fsops_target, "save verification: Level.sav was not rewritten during the stop sequence",
        { { "instance", instance }, { "level_sav", newest->string() } });
    return SaveCheck::Stale;
}

} // namespace ward::instance

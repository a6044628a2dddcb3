#pragma once

// A server that kept running while Hostwarden was closed, whose profile the next load had to skip: nothing adopts
// it, so the load at least says it is there. Reads files and the process table: call it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/reattach_records.h>

namespace ward::instance {

/// The reattach record of a skipped profile whose process is provably the one it names.
struct SkippedSurvivor {
    core::InstanceId instance;
    std::filesystem::path profile;
    std::uint32_t pid { 0 };
    std::filesystem::path install_dir;
};

/// The skipped profiles (path and id; the nil id is never looked up) whose reattach record names a process that
/// still runs with the recorded start time on this boot. A start time that cannot be read counts as not proven.
std::vector<SkippedSurvivor> skipped_survivors(std::filesystem::path const& data_root,
    std::vector<std::pair<std::filesystem::path, core::InstanceId>> const& skipped, CreationTimeFn const& creation_time);

/// The operator's sentence for one of them.
std::string skipped_survivor_notice(SkippedSurvivor const& survivor);

} // namespace ward::instance

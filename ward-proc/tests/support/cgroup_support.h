#pragma once

// The cgroup v2 hierarchy as a test sees it: where a process sits, and moving processes about as another program
// (or the operator) would.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <ward/testing/files.h>

namespace ward::proc::testing {

/// The mount point of the cgroup v2 hierarchy; nothing without one.
inline std::optional<std::filesystem::path> cgroup2_mount_point()
{
    std::istringstream lines { ward::testing::read_text("/proc/self/mountinfo") };
    std::string line;
    while (std::getline(lines, line)) {
        auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream fields { line.substr(0, dash) };
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && root == "/")
            return std::filesystem::path { point };
    }
    return std::nullopt;
}

/// The folder of a process's cgroup v2; nothing when it has none.
inline std::optional<std::filesystem::path> cgroup_dir_of(pid_t pid)
{
    auto mount = cgroup2_mount_point();
    std::istringstream lines { ward::testing::read_text("/proc/" + std::to_string(pid) + "/cgroup") };
    std::string line;
    while (mount && std::getline(lines, line))
        if (line.starts_with("0::"))
            return *mount / std::filesystem::path { line.substr(3) }.relative_path();
    return std::nullopt;
}

/// Moves a process into the cgroup folder; false when the kernel refused.
inline bool move_to_cgroup(std::filesystem::path const& dir, pid_t pid)
{
    std::ofstream procs { dir / "cgroup.procs" };
    procs << pid << std::flush;
    return static_cast<bool>(procs);
}

} // namespace ward::proc::testing

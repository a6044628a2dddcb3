#pragma once

// A server-named copy of the helper program inside a temporary install folder, started through the job layer.

#include "support/process_support.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <ward/proc/gated_spawn.h>
#include <ward/proc/platform.h>

namespace ward::proc::testing {

struct FakeInstall {
    ward::testing::TempDir dir { "install" };
    std::filesystem::path exe;

    FakeInstall()
    {
        exe = dir.path / server_executables.shipping;
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(helper(), exe);
    }

    /// Starts the server-named helper with the arguments, resumed.
    GatedChild start(std::vector<std::string> args, CgroupUse cgroup = CgroupUse::Auto) const
    {
        SpawnRequest request { .program = exe, .args = std::move(args), .working_dir = dir.path, .environment = {}, .lifetime = JobLifetime::OutlivesOwner, .cgroup = cgroup };
        auto child = spawn_gated(std::move(request));
        if (!child)
            throw std::runtime_error(proc_error_text(child.error()));
        if (auto resumed = child->resume(); !resumed)
            throw std::runtime_error(proc_error_text(resumed.error()));
        return std::move(*child);
    }
};

} // namespace ward::proc::testing

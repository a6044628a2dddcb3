#pragma once
// Starts a program the way an earlier run of Hostwarden would have left it: through ward-proc's launcher, which
// starts it and exits at once, so the program is nobody's child of the test. For tests of adoption.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ward::testing {

/// The started program's pid and start tick, as the launcher prints them.
inline std::pair<pid_t, std::uint64_t> launch_elsewhere(std::filesystem::path const& launcher, std::filesystem::path const& program,
                                                        std::vector<std::string> const& args, std::vector<std::string> const& launcher_options = {})
{
    std::string command = "'" + launcher.string() + "'";
    for (auto const& option : launcher_options)
        command += " '" + option + "'";
    command += " '" + program.string() + "'";
    for (auto const& arg : args)
        command += " '" + arg + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        throw std::runtime_error("popen failed");
    int pid = 0;
    unsigned long long tick = 0;
    int read = std::fscanf(out, "%d %llu", &pid, &tick);
    ::pclose(out);
    if (read != 2)
        throw std::runtime_error("the launcher printed no pid");
    return { pid, tick };
}

} // namespace ward::testing

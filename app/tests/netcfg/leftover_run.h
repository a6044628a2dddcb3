#pragma once
// What a killed test run leaves behind (namespaces, daemons, folders) is named after its process id; it is nobody's
// once that process is gone.

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

namespace hostwarden::netcfg::testing {

/// Whether the run whose process id `pid` (in decimal) names a leftover has ended: no such process, or one killed
/// and not yet reaped (a zombie still answers `kill(pid, 0)`). A process that is not ours to signal still runs.
inline bool run_has_ended(std::string const& pid)
{
    if (::kill(std::stoi(pid), 0) != 0)
        return errno == ESRCH;
    std::ifstream stat { "/proc/" + pid + "/stat" };
    std::string const text { std::istreambuf_iterator<char> { stat }, {} };
    auto const after_name = text.rfind(") ");
    return after_name == std::string::npos || text.substr(after_name + 2, 1) == "Z";
}

} // namespace hostwarden::netcfg::testing

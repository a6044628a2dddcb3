#pragma once

// The keeper: a small program of ours that is a server's parent, outlives Hostwarden and records the server's
// exit status in a file, so that a later run can read the exit of a server it did not start (ward-proc/keeper/).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <ward/proc/child_exit.h>

namespace ward::proc {

/// The keeper's file name; it is installed beside the hostwarden program.
inline constexpr std::string_view keeper_program_name = "hostwarden-keeper";

/// The keeper's own exit code when it could not wait for its server (bad arguments, a failed wait).
inline constexpr int keeper_failure_code = 125;

/// Where a launch keeps its server: the keeper program and the file it writes the exit status to.
struct KeeperUse {
    std::filesystem::path program;
    std::filesystem::path status_file;
};

/// The exit status the keeper wrote for the server `pid` that started at `start_tick`; none when the file is
/// missing, malformed, or about another process. Blocking (a small file read).
std::optional<ExitStatus> read_kept_exit(std::filesystem::path const& status_file, pid_t pid, std::uint64_t start_tick);

/// The keeper beside `program` (normally /proc/self/exe), when it is there and executable.
std::optional<std::filesystem::path> keeper_beside(std::filesystem::path const& program);

/// Whether `pid` runs the keeper program (its image's file name). Blocking (a read of /proc).
bool runs_keeper(pid_t pid);

} // namespace ward::proc

#pragma once

// Readers of /proc: the few fields of a process that process control decides on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ward::proc::os {

/// The fields of /proc/<pid>/stat that we use.
struct ProcStat {
    pid_t pid { 0 };
    std::string comm;
    char state { '?' };
    pid_t ppid { 0 };
    pid_t pgrp { 0 };
    pid_t session { 0 };
    std::uint64_t utime { 0 };      // Clock ticks.
    std::uint64_t stime { 0 };      // Clock ticks.
    std::uint64_t start_tick { 0 }; // Field 22: clock ticks after boot at which the process started.
    std::uint64_t rss_pages { 0 };
    std::uint64_t flags { 0 }; // Field 9: the kernel's PF_* flags.

    /// A zombie or a dead task holds no resources and runs nothing.
    bool is_dead() const { return state == 'Z' || state == 'X' || state == 'x'; }
    /// The process is on its way out (PF_EXITING): its image may already be unreadable.
    bool is_exiting() const { return (flags & 0x4) != 0; }
};

/// Parses the text of a stat file; nothing when it is malformed.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

/// Reads /proc/<pid>/stat; the errno on failure (ENOENT or ESRCH: no such process).
std::expected<ProcStat, int> read_proc_stat(pid_t pid);

/// The thread group (process) id from /proc/<pid>/status. NB: /proc/<tid> exists for every thread too, hidden
/// only from the listing, so an id whose Tgid differs from it names a thread, not a process. The errno on failure.
std::expected<pid_t, int> read_tgid(pid_t pid);

/// Every numeric entry of /proc; the errno when /proc cannot be listed.
std::expected<std::vector<pid_t>, int> list_pids();

/// The target of /proc/<pid>/exe; nothing when unreadable or when the file was deleted.
std::optional<std::filesystem::path> read_exe(pid_t pid);
/// The path an image deleted or replaced under its process was last linked at (the kernel marks it
/// " (deleted)"); none while the image is still there or the link cannot be read.
std::optional<std::filesystem::path> read_deleted_exe(pid_t pid);

/// The NUL-separated entries of /proc/<pid>/environ; nothing when unreadable.
std::optional<std::vector<std::string>> read_environ(pid_t pid);

/// This boot's id from /proc/sys/kernel/random/boot_id; nothing when unreadable.
std::optional<std::string> read_boot_id();

/// The start tick of a pid (stat field 22), the one value that identifies a process across our restarts.
std::optional<std::uint64_t> start_tick_of(pid_t pid);

/// The cgroup path of the hierarchy with these controllers in the text of a /proc/<pid>/cgroup file (its line
/// "<id>:<controllers>:<path>"): "" for the unified v2 hierarchy, "name=systemd" for systemd's v1 one.
std::optional<std::string_view> cgroup_path_in(std::string_view cgroup_text, std::string_view controllers);

/// The cgroup v2 path ("0::<path>") of a process; nothing when it has none or it is unreadable.
std::optional<std::string> read_cgroup_v2_path(pid_t pid);

/// Whole small file; the errno on failure.
std::expected<std::string, int> read_small_file(std::filesystem::path const&);

} // namespace ward::proc::os

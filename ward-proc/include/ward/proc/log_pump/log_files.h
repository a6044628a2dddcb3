#pragma once

// The file operations of the server log, behind an interface so that tests can make the disk fail or stall.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <ward/proc/proc_error.h>

namespace ward::proc {

/// One open log file.
class LogFile {
public:
    virtual ~LogFile() = default;
    /// Writes the bytes; on failure `bytes` keeps what was not written yet.
    virtual ProcResult<void> write_all(std::string_view& bytes) = 0;
    virtual ProcResult<std::uint64_t> size() = 0;
};

enum class LogOpen { Append, Truncate };

/// The folder operations the sink needs.
class LogFileSystem {
public:
    virtual ~LogFileSystem() = default;
    virtual ProcResult<std::unique_ptr<LogFile>> open(std::filesystem::path const&, LogOpen) = 0;
    virtual ProcResult<bool> exists(std::filesystem::path const&) = 0;
    virtual ProcResult<void> remove(std::filesystem::path const&) = 0;
    virtual ProcResult<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) = 0;
    virtual ProcResult<void> create_directories(std::filesystem::path const&) = 0;
};

/// The real file system (POSIX calls; files opened without locks, so others may read, copy or delete them).
std::shared_ptr<LogFileSystem> posix_log_files();

} // namespace ward::proc

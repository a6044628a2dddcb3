#pragma once

// The few system calls of the settings save that tests replace to inject failures.

namespace ward::core::ini {

struct SettingsFileOps {
    int (*rename)(char const* from, char const* to);
    int (*unlink)(char const* path);
    int (*fsync)(int fd);
};

/// The calls in use; the real system calls unless a test swapped them.
SettingsFileOps& settings_file_ops();

} // namespace ward::core::ini

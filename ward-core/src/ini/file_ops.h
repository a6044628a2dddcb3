#pragma once

// The few system calls of the settings save that tests replace to inject failures.

#include <ward/rt/atomic_file.h>

namespace ward::core::ini {

using SettingsFileOps = rt::FileOps;

/// The calls in use; the real system calls unless a test swapped them.
SettingsFileOps& settings_file_ops();

} // namespace ward::core::ini

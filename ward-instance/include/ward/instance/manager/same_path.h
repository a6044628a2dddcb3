#pragma once

// Whether two paths name one folder, as the registry judges two installs: the same file (device and inode), or,
// when either cannot be looked at, the same canonical text. Linux file names are case-sensitive, so the text
// comparison is exact. Reads the disk: blocking pool.

#include <filesystem>

namespace ward::instance {

bool is_same_path(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace ward::instance

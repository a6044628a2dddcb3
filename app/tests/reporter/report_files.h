#pragma once
// Small file helpers of the reporter's tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace hostwarden::reporter::test_files {

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    return { std::istreambuf_iterator<char> { in }, {} };
}

inline void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream { path, std::ios::binary } << text;
}

/// Sets both times of the file to whole seconds since 1970.
inline void set_mtime(std::filesystem::path const& path, std::int64_t seconds)
{
    struct timespec const times[2] { { seconds, 0 }, { seconds, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace hostwarden::reporter::test_files

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace ward::steam {

/// The size of the file at path, or nothing when it cannot be read.
inline std::optional<std::uint64_t> size_of(std::filesystem::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace ward::steam

#pragma once

// Damages one member's compressed bytes in place while the archive's directories, names and sizes stay as they
// were: what a bad disk, a torn write or a faulty writer leaves, and what inspection of the directory alone
// cannot see. Small archives only (no ZIP64 fields).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <ward/testing/files.h>

namespace ward::testing {

namespace detail {
inline std::uint32_t zip_le(std::string const& bytes, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}
} // namespace detail

/// Inverts the byte `at(compressed size)` bytes into `member`'s compressed data (the middle, unless told);
/// false when the member is not found or empty.
inline bool damage_zip_member_data(std::filesystem::path const& archive, std::string_view member,
                                   std::uint32_t (*at)(std::uint32_t compressed) = [](std::uint32_t compressed) { return compressed / 2; })
{
    auto bytes = read_text(archive);
    std::string_view const central_signature { "PK\x01\x02", 4 };
    for (auto found = bytes.find(central_signature); found != std::string::npos; found = bytes.find(central_signature, found + 4)) {
        auto const compressed = detail::zip_le(bytes, found + 20, 4);
        auto const name_length = detail::zip_le(bytes, found + 28, 2);
        auto const local = detail::zip_le(bytes, found + 42, 4);
        if (std::string_view(bytes).substr(found + 46, name_length) != member)
            continue;
        if (compressed == 0)
            return false;
        auto const data = local + 30 + detail::zip_le(bytes, local + 26, 2) + detail::zip_le(bytes, local + 28, 2);
        bytes.at(data + at(compressed)) = static_cast<char>(~static_cast<unsigned char>(bytes.at(data + at(compressed))));
        write_text(archive, bytes);
        return true;
    }
    return false;
}

} // namespace ward::testing

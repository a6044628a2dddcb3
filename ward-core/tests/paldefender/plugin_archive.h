/*
 * A test first writes an archive whole and then, if it wants a false size, patches that one number
 * in the finished file. The member's data and its local header stay as written, so the two places
 * can disagree. Both helpers fail through fatal gtest assertions, which leave only the helper and
 * not the test that called it.
 */
#pragma once

// Plug-in archives for the tests, written through the engine's own ZIP writer, with a way to change the
// uncompressed size an entry declares in the central directory.

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include <ward/testing/files.h>
#include "backup/zip_writer.h"

namespace ward::core::testing {

using Members = std::vector<std::pair<std::string, std::string>>;

// The prefix is put directly before each name, so a folder needs its slash: "a/" gives
// "a/d3d9.dll".
inline Members plugin_members(std::string prefix = "")
{
    return { { prefix + "d3d9.dll", "new d3d9" }, { prefix + "PalDefender.dll", "new plugin" } };
}

inline void write_plugin_archive(std::filesystem::path const& path, Members const& members)
{
    std::filesystem::create_directories(path.parent_path());
    // Truncating lets a later call on the same path replace the archive completely.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the writer's life before the descriptor it was given is closed.
        auto writer = backup::ZipWriter::over(fd, path);
        ASSERT_TRUE(writer);
        for (auto const& [name, bytes] : members) {
            ASSERT_TRUE(writer->begin_entry(name, false));
            ASSERT_TRUE(writer->write(bytes.data(), bytes.size()));
            ASSERT_TRUE(writer->end_entry());
        }
        ASSERT_TRUE(writer->finish());
    }
    ::close(fd);
}

/// Rewrites the uncompressed size the central directory declares for `member`.
inline void patch_declared_size(std::filesystem::path const& path, std::string const& member, std::uint32_t size)
{
    auto bytes = ward::testing::read_text(path);
    std::string const signature("PK\x01\x02", 4);
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
        // ZIP numbers are stored low byte first. The casts keep a byte of 0x80 or more from
        // turning negative and spoiling the sum.
        auto u16 = [&](std::size_t offset) { return static_cast<unsigned char>(bytes[at + offset]) | static_cast<unsigned char>(bytes[at + offset + 1]) << 8; };
        // In a central directory record the name's length is at offset 28 and the name itself at
        // 46. The whole name has to match, so "d3d9.dll" does not find "a/d3d9.dll".
        if (bytes.compare(at + 46, static_cast<std::size_t>(u16(28)), member) != 0)
            continue;
        // Writes the size at offset 24, low byte first: 67108865 is 0x04000001 and becomes 01 00
        // 00 04. The file keeps its length, so no other offset in it shifts.
        for (int i = 0; i < 4; ++i)
            bytes[at + 24 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
        ward::testing::write_text(path, bytes);
        return;
    }
    FAIL() << "no central directory entry for " << member;
}

} // namespace ward::core::testing

#pragma once

// Builds archives for the tests: a manifest plus members written through the engine's own ZIP writer, so that
// damaged shapes (missing, extra, repeated or resized members) can be made on purpose.

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include <sodium.h>
#include <ward/core/backup/archive_format.h>
#include "backup/zip_writer.h"

namespace ward::core::testing {

inline constexpr std::string_view fixture_instance_id = "01890a5d-ac96-774b-bcce-b302099a8057";

inline InstanceId fixture_id() { return InstanceId::parse(fixture_instance_id).value(); }

/// The world folder's name in the installs the creation tests make, and the time their backups are made at
/// (2025-03-07 04:05:06.789 UTC).
inline constexpr std::string_view fixture_world_guid = "0123456789abcdef0123456789abcdef";
inline constexpr backup::FileTime fixture_created_at = 116444736000000000ULL + 1741320306789ULL * 10000ULL;

inline backup::BackupManifest fixture_manifest(std::vector<std::pair<std::string, std::uint64_t>> files, std::uint64_t created_ms = 1700000000000)
{
    backup::BackupManifest manifest;
    manifest.slug = "alpha";
    manifest.instance_id = fixture_id();
    manifest.world_guid = "0123456789abcdef0123456789abcdef";
    manifest.buildid = 17;
    manifest.created_utc_ms = created_ms;
    for (auto& [path, size] : files)
        manifest.files.push_back({ path, size, std::string(64, '0') });
    return manifest;
}

/// The 64 lower-case hex digits of the bytes' SHA-256.
inline std::string digest_hex(std::string_view bytes)
{
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : sum) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

using MemberList = std::vector<std::pair<std::string, std::string>>;

/// The fixture manifest vouching truly (path, size, SHA-256) for every member but directory entries.
inline backup::BackupManifest vouching_manifest(MemberList const& members)
{
    auto manifest = fixture_manifest({});
    for (auto const& [name, bytes] : members)
        if (!name.ends_with('/'))
            manifest.files.push_back({ name, bytes.size(), digest_hex(bytes) });
    return manifest;
}

/// Writes `members` (name, bytes) and then "manifest.json" holding `manifest_text`.
inline void write_archive(std::filesystem::path const& path, std::vector<std::pair<std::string, std::string>> const& members, std::string const& manifest_text,
                          bool with_manifest = true)
{
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        auto writer = backup::ZipWriter::over(fd, path);
        ASSERT_TRUE(writer);
        auto add = [&](std::string const& name, std::string const& bytes) {
            ASSERT_TRUE(writer->begin_entry(name, false));
            ASSERT_TRUE(writer->write(bytes.data(), bytes.size()));
            ASSERT_TRUE(writer->end_entry());
        };
        for (auto const& [name, bytes] : members)
            add(name, bytes);
        if (with_manifest)
            add(std::string(backup::manifest_member), manifest_text);
        ASSERT_TRUE(writer->finish());
    }
    ::close(fd);
}

/// An archive whose members match the manifest: each file of the manifest gets `size` bytes of 'w'.
inline void write_matching_archive(std::filesystem::path const& path, backup::BackupManifest const& manifest)
{
    std::vector<std::pair<std::string, std::string>> members;
    for (auto const& file : manifest.files)
        members.emplace_back(file.path, std::string(file.size, 'w'));
    write_archive(path, members, backup::write_manifest_json(manifest).value());
}

} // namespace ward::core::testing

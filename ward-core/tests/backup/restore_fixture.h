#pragma once

// An install with a live world and archives for it: made by the creator from a second install of the same
// instance, or written member by member with a manifest patched to lie.

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <gtest/gtest.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/restore.h>
#include "backup/archive_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::core::testing {

inline constexpr std::string_view restore_guid = "0123456789abcdef0123456789abcdef";
// 2025-03-07 04:05:06 UTC, the stamp "20250307T040506Z".
inline constexpr save::FileTime restore_now = save::unix_epoch_as_file_time + 1741320306000ULL * 10000ULL;
inline constexpr std::string_view restore_stamp = "20250307T040506Z";

inline std::string restore_noise(std::size_t length, unsigned seed)
{
    std::mt19937 random { seed };
    std::string bytes(length, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() % 7 + 'a'); // Compressible, unlike the world saves.
    return bytes;
}

/// Every file and folder below `root` with its bytes; folders end in "/". Links are listed as "-> target".
inline std::map<std::string, std::string> tree_of(std::filesystem::path const& root)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    if (!std::filesystem::exists(root, error))
        return tree;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto relative = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            tree[relative] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[relative + "/"] = "";
        else
            tree[relative] = ward::testing::read_text(entry.path());
    }
    return tree;
}

struct RestoreInstall {
    ward::testing::TempDir temp;
    InstanceSpec spec;
    std::filesystem::path world_root;

    RestoreInstall()
    {
        spec.id = fixture_id();
        spec.slug = "alpha";
        spec.install_dir = temp / "server";
        world_root = save::backup_save_games_root(spec.install_dir);
    }

    std::filesystem::path live() const { return world_root / std::string(restore_guid); }

    void write_old_world() const
    {
        ward::testing::write_text(live() / "Level.sav", "old level");
        ward::testing::write_text(live() / "Players/1.sav", "old player");
        ward::testing::write_text(save::server_config_dir(spec.install_dir) / "PalWorldSettings.ini", "OptionSettings=(Live=1)\n");
    }

    /// An archive of the creator, of a world with the same name and other bytes, from `<temp>/source`.
    std::filesystem::path created_archive() const
    {
        backup::BackupInstance source { spec.slug, temp / "source", spec.id };
        auto world = save::backup_save_games_root(source.install_dir) / std::string(restore_guid);
        ward::testing::write_text(world / "Level.sav", restore_noise(300000, 1));
        ward::testing::write_text(world / "LevelMeta.sav", "new meta");
        ward::testing::write_text(world / "Players/1.sav", restore_noise(5000, 2));
        ward::testing::write_text(save::server_config_dir(source.install_dir) / "PalWorldSettings.ini", "OptionSettings=(Archived=1)\n");
        std::atomic<bool> cancel { false };
        auto created = backup::create_backup_archive(source, 17, temp / "backups", cancel, { .now = restore_now });
        EXPECT_TRUE(created) << created.error().text();
        return created ? created->path : std::filesystem::path {};
    }

    /// An archive of `members` whose manifest vouches for them truly before `patch` changes it.
    std::filesystem::path written_archive(std::string const& name, MemberList const& members,
                                          std::function<void(backup::BackupManifest&)> const& patch = {}) const
    {
        auto path = temp / "backups" / (name + ".zip");
        auto manifest = vouching_manifest(members);
        if (patch)
            patch(manifest);
        write_archive(path, members, backup::write_manifest_json(manifest).value());
        return path;
    }

    std::vector<std::string> leftover_staging() const
    {
        std::vector<std::string> left;
        std::error_code error;
        if (!std::filesystem::exists(save::saved_dir(spec.install_dir), error))
            return left;
        for (auto const& name : ward::testing::names_in(save::saved_dir(spec.install_dir)))
            if (name.starts_with(".ward-restore-"))
                left.push_back(name);
        return left;
    }
};

} // namespace ward::core::testing

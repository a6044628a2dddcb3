#pragma once

// A generated co-op world (Level.sav and LevelMeta.sav with real 12-byte wrapper headers, a player save) and an
// install to migrate it into.

#include <filesystem>
#include <string>
#include <string_view>
#include <ward/core/migration/run.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/save/layout.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::core::testing {

inline constexpr std::string_view coop_guid = "89ABCDEF0123456789abcdef01234567";
// 2025-03-07 04:05:06 UTC, the stamp "20250307T040506Z".
inline constexpr save::FileTime migration_now = save::unix_epoch_as_file_time + 1741320306000ULL * 10000ULL;
inline constexpr std::string_view migration_stamp = "20250307T040506Z";

/// Eight bytes of length fields, the magic and a save type byte, then the body.
inline std::string sav_bytes(std::string_view magic, std::string_view body)
{
    std::string bytes(8, '\x10');
    bytes += magic;
    bytes += '\x31';
    bytes += body;
    return bytes;
}

struct CoopInstall {
    ward::testing::TempDir temp { "migration" };
    InstanceSpec spec;

    CoopInstall()
    {
        spec.id = InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab").value();
        spec.slug = "alpha";
        spec.install_dir = temp / "server";
    }

    std::filesystem::path source(std::string_view name = coop_guid) const { return temp / "coop" / std::string { name }; }
    std::filesystem::path world_root() const { return save::backup_save_games_root(spec.install_dir); }
    std::filesystem::path live(std::string_view name = coop_guid) const { return world_root() / std::string { name }; }
    std::filesystem::path backups() const { return temp / "backups"; }

    /// A co-op world under `source(name)`.
    std::filesystem::path write_coop(std::string_view name = coop_guid) const
    {
        auto dir = source(name);
        ward::testing::write_text(dir / "Level.sav", sav_bytes("PlM", "migrated level"));
        ward::testing::write_text(dir / "LevelMeta.sav", sav_bytes("PlZ", "meta"));
        ward::testing::write_text(dir / "Players" / "AAAABBBBCCCCDDDDEEEEFFFF00001111.sav", sav_bytes("PlM", "guest"));
        return dir;
    }
    /// The install's current world under `name`.
    void write_live(std::string_view name = coop_guid) const
    {
        ward::testing::write_text(live(name) / "Level.sav", sav_bytes("PlM", "old level"));
        ward::testing::write_text(save::server_config_dir(spec.install_dir) / "PalWorldSettings.ini", "[/Script/Pal.PalGameWorldSettings]\n");
    }
};

} // namespace ward::core::testing

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/creation.h>
#include "backup/archive_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr FileTime verify_epoch = 116444736000000000ULL;

std::string verify_noise(std::size_t length)
{
    std::mt19937 random { 7 };
    std::string bytes(length, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

MemberList const verify_members = { { "world/", "" }, { "world/Level.sav", "level bytes" }, { "world/Players/1.sav", "player" }, { "config/LinuxServer/PalWorldSettings.ini", "ini" } };

} // namespace

TEST(ArchiveVerify, an_intact_archive_verifies_every_member)
{
    TempDir temp;
    auto path = temp / "a.zip";
    write_archive(path, verify_members, write_manifest_json(vouching_manifest(verify_members)).value());
    auto verified = verify_backup_archive(path);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->files_verified, 3u);
    EXPECT_EQ(verified->bytes_verified, 20u);
}

TEST(ArchiveVerify, an_archive_of_the_creator_verifies)
{
    TempDir temp;
    BackupInstance instance { "alpha", temp / "server", fixture_id() };
    auto world = save::backup_save_games_root(instance.install_dir) / "0123456789abcdef0123456789abcdef";
    write_text(world / "Level.sav", verify_noise(100000));
    write_text(world / "Players/1.sav", "player");
    write_text(save::server_config_dir(instance.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
    std::atomic<bool> cancel { false };
    auto created = create_backup_archive(instance, 17, temp / "backups", cancel);
    ASSERT_TRUE(created) << created.error().text();
    auto verified = verify_backup_archive(created->path);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->files_verified, 3u);
}

TEST(ArchiveVerify, damaged_deflate_data_that_passes_inspection_fails_naming_the_member)
{
    TempDir temp;
    auto path = temp / "a.zip";
    MemberList members = { { "world/Level.sav", verify_noise(300000) } };
    write_archive(path, members, write_manifest_json(vouching_manifest(members)).value());
    {
        // The member's data fills most of the file; the central directory at the end is left as it was.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(150000);
        file.put('\x5a');
        file.seekp(150001);
        file.put('\xa5');
    }
    auto now = verify_epoch + 1700000000000ULL * 10000ULL;
    ASSERT_TRUE(inspect_backup_archive(path, now)) << "the damage must be one the central directory does not show";
    auto verified = verify_backup_archive(path);
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().is(CoreErrorKind::InvalidSpec));
    EXPECT_TRUE(verified.error().message().starts_with(path.string() + ": world/Level.sav could not be read back (")) << verified.error().message();
    EXPECT_TRUE(verified.error().message().ends_with("; the archive failed verification and cannot be relied on")) << verified.error().message();
}

TEST(ArchiveVerify, refuses_each_lie_of_the_manifest)
{
    TempDir temp;
    auto const level = std::string("level bytes");
    auto const true_digest = digest_hex(level);
    struct Case {
        std::string name;
        MemberList members;
        std::function<void(BackupManifest&)> patch;
        std::string expected; // After "<archive>: ", before the common ending.
    };
    std::vector<Case> const cases = {
        { "digest off", verify_members, [](BackupManifest& m) { m.files[0].sha256[0] = m.files[0].sha256[0] == '0' ? '1' : '0'; }, "" },
        { "size one more", verify_members, [](BackupManifest& m) { m.files[0].size += 1; }, "" },
        { "size one less", verify_members, [](BackupManifest& m) { m.files[0].size -= 1; }, "" },
        { "upper-case digest", verify_members, [](BackupManifest& m) { for (auto& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c)); }, "" },
        { "unlisted member", verify_members, [](BackupManifest& m) { m.files.erase(m.files.begin() + 1); },
          "world/Players/1.sav is in the archive but manifest.json does not vouch for it" },
        { "listed twice", verify_members, [](BackupManifest& m) { m.files.push_back(m.files[0]); }, "manifest.json lists world/Level.sav twice" },
        { "member missing", verify_members, [](BackupManifest& m) { m.files.push_back({ "world/gone.sav", 1, std::string(64, '0') }); },
          "manifest.json lists world/gone.sav but the archive does not hold it" },
        { "member repeated", { { "world/Level.sav", level }, { "world/Level.sav", level } }, [](BackupManifest& m) { m.files.pop_back(); },
          "world/Level.sav appears in the archive more than once" },
    };
    for (auto const& c : cases) {
        auto path = temp / (c.name + ".zip");
        auto manifest = vouching_manifest(c.members);
        c.patch(manifest);
        write_archive(path, c.members, write_manifest_json(manifest).value());
        auto verified = verify_backup_archive(path);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_TRUE(verified.error().is(CoreErrorKind::InvalidSpec)) << c.name;
        std::string expected = c.expected;
        if (expected.empty()) {
            auto const& file = manifest.files[0];
            expected = fmt::format("world/Level.sav does not match manifest.json (expected sha256 {} of {} bytes, read back {} of {} bytes)", file.sha256,
                                   file.size, true_digest, level.size());
        }
        EXPECT_EQ(verified.error().message(), path.string() + ": " + expected + "; the archive failed verification and cannot be relied on") << c.name;
    }
}

TEST(ArchiveVerify, a_missing_file_or_manifest_fails_as_opening_and_reading_do)
{
    TempDir temp;
    auto missing = verify_backup_archive(temp / "none.zip");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    auto path = temp / "bare.zip";
    write_archive(path, verify_members, "", false);
    auto bare = verify_backup_archive(path);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), path.string() + ": specified file not found in archive");
}

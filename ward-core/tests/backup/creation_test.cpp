#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sodium.h>
#include <ward/core/backup/creation.h>
#include <ward/rt/log.h>
#include "backup/archive_fixture.h"
#include "backup/libzip_api.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";
constexpr FileTime epoch = 116444736000000000ULL;
// 2025-03-07 04:05:06.789 UTC.
constexpr FileTime fixed_now = epoch + 1741320306789ULL * 10000ULL;

std::string sha256_hex(std::string const& bytes)
{
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string out;
    for (auto b : sum)
        out += fmt::format("{:02x}", b);
    return out;
}

struct Install {
    TempDir temp;
    BackupInstance instance { "alpha", {}, fixture_id() };
    fs::path world;
    fs::path backups;

    Install()
    {
        instance.install_dir = temp / "server";
        world = save::backup_save_games_root(instance.install_dir) / guid;
        backups = temp / "backups";
        write_text(world / "Level.sav", std::string(200000, 'L') + "end");
        write_text(world / "LevelMeta.sav", "meta");
        write_text(world / "Players/00000000000000000000000000000001.sav", "player one");
        write_text(world / "Players/backup", "a file named backup below the root is archived");
        write_text(world / "WorldOption.sav", "excluded");
        write_text(world / "backup/world/0/Level.sav", "excluded");
        write_text(save::server_config_dir(instance.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
    }

    fs::path folder() const { return backups / "alpha"; }

    std::set<std::string> leftovers() const
    {
        std::set<std::string> names;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(folder(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    CoreErrorOr<BackupInfo> backup(BackupCreationOptions options = {}) const
    {
        std::atomic<bool> cancel { false };
        if (!options.now)
            options.now = fixed_now;
        return create_backup_archive(instance, 17, backups, cancel, options);
    }
};

struct Entry {
    std::string name;
    std::uint64_t size;
    std::uint16_t method;
    time_t mtime;
    std::string bytes;
};

std::vector<Entry> read_entries(fs::path const& archive)
{
    std::vector<Entry> entries;
    int code = 0;
    zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(handle, nullptr) << code;
    if (!handle)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(handle, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(handle, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string bytes(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(handle, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
        zip_fclose(file);
        entries.push_back({ stat.name, stat.size, stat.comp_method, stat.mtime, bytes });
    }
    zip_discard(handle);
    return entries;
}

// The local headers of an archive, read straight from its bytes (libzip hides the ZIP64 extra field).
struct LocalHeader {
    std::string name;
    std::uint16_t method { 0 };
    std::uint16_t dos_time { 0 };
    std::uint16_t dos_date { 0 };
    bool zip64 { false };
};

std::vector<LocalHeader> local_headers(fs::path const& archive)
{
    std::vector<LocalHeader> headers;
    std::ifstream in(archive, std::ios::binary);
    auto u16 = [](unsigned char const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); };
    auto u32 = [](unsigned char const* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24)); };
    while (true) {
        unsigned char fixed[30];
        if (!in.read(reinterpret_cast<char*>(fixed), sizeof fixed) || u32(fixed) != 0x04034b50)
            break;
        LocalHeader header;
        header.method = u16(fixed + 8);
        header.dos_time = u16(fixed + 10);
        header.dos_date = u16(fixed + 12);
        std::uint64_t compressed = u32(fixed + 18);
        header.name.resize(u16(fixed + 26));
        std::string extra(u16(fixed + 28), '\0');
        in.read(header.name.data(), static_cast<std::streamsize>(header.name.size()));
        in.read(extra.data(), static_cast<std::streamsize>(extra.size()));
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            auto const* e = reinterpret_cast<unsigned char const*>(extra.data() + at);
            std::uint16_t id = u16(e);
            std::uint16_t length = u16(e + 2);
            if (id == 0x0001) {
                header.zip64 = true;
                if (compressed == 0xFFFFFFFFu && length >= 16)
                    compressed = u32(e + 12) | (static_cast<std::uint64_t>(u32(e + 16)) << 32);
            }
            at += 4 + length;
        }
        in.seekg(static_cast<std::streamoff>(compressed), std::ios::cur);
        headers.push_back(std::move(header));
    }
    return headers;
}

} // namespace

TEST(BackupCreation, archives_world_and_config_with_a_verified_manifest)
{
    Install install;
    ward::rt::log::Capture capture;
    auto info = install.backup();
    ASSERT_TRUE(info) << info.error().text();
    std::string const name = "WardBackup_alpha_20250307T040506Z_17_i01890a5dac96774bbcceb302099a8057.zip";
    EXPECT_EQ(info->path, install.folder() / name);
    EXPECT_EQ(install.leftovers(), std::set<std::string> { name });
    EXPECT_EQ(info->created_utc_ms, 1741320306789u);
    EXPECT_EQ(info->file_count, 5u);
    EXPECT_EQ(info->archive_bytes, fs::file_size(info->path));
    EXPECT_EQ(info->world_guid, guid);
    EXPECT_EQ(fs::status(info->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << "it holds the server's passwords";

    auto entries = read_entries(info->path);
    std::vector<std::string> names;
    for (auto const& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string> { "config/PalWorldSettings.ini", "world/Level.sav", "world/LevelMeta.sav", "world/Players/00000000000000000000000000000001.sav",
                                                 "world/Players/backup", "manifest.json" }));
    for (auto const& e : entries)
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    auto manifest = parse_manifest_json(entries.back().bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->instance_id, fixture_id());
    EXPECT_EQ(manifest->buildid, 17u);
    ASSERT_EQ(manifest->files.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(manifest->files[i].path, entries[i].name);
        EXPECT_EQ(manifest->files[i].size, entries[i].bytes.size());
        EXPECT_EQ(manifest->files[i].sha256, sha256_hex(entries[i].bytes)) << entries[i].name;
    }
    EXPECT_TRUE(inspect_backup_archive(info->path, fixed_now)) << "what creation writes passes inspection";
    auto events = capture.events_for("ward_core::backup::engine");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "backup written");
    EXPECT_EQ(events.back().field("files"), "5");
}

TEST(BackupCreation, takes_the_next_name_in_the_same_second_and_passes_stale_working_files)
{
    Install install;
    auto first = install.backup();
    ASSERT_TRUE(first);
    std::string const base = "WardBackup_alpha_20250307T040506Z_17_i01890a5dac96774bbcceb302099a8057";
    write_text(install.folder() / (base + "-2.zip." + std::string(fixture_instance_id) + ".part"), "stale");
    auto second = install.backup();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path.filename(), base + "-3.zip");
    std::atomic<bool> cancel { false };
    auto unknown = create_backup_archive(install.instance, std::nullopt, install.backups, cancel, { .now = fixed_now });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->path.filename(), "WardBackup_alpha_20250307T040506Z_unknown_i01890a5dac96774bbcceb302099a8057.zip");
    EXPECT_EQ(unknown->buildid, std::nullopt);
}

TEST(BackupCreation, without_a_config_folder_archives_the_world_and_warns)
{
    Install install;
    fs::remove_all(save::saved_dir(install.instance.install_dir) / "Config");
    ward::rt::log::Capture capture;
    auto info = install.backup();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_count, 4u);
    EXPECT_TRUE(capture.mentions("no server config directory to back up; the world is archived without it"));
    // The Windows build's folder is the one archived when asked for.
    write_text(save::server_config_dir(install.instance.install_dir, save::ServerPlatform::Windows) / "PalWorldSettings.ini", "x");
    BackupCreationOptions windows;
    windows.platform = save::ServerPlatform::Windows;
    windows.now = fixed_now + 10000000;
    EXPECT_EQ(install.backup(windows).value().file_count, 5u);
}

TEST(BackupCreation, a_world_not_named_as_a_guid_is_archived_with_a_warning)
{
    Install install;
    fs::rename(install.world, install.world.parent_path() / "abc");
    ward::rt::log::Capture capture;
    auto info = install.backup();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->world_guid, "abc");
    EXPECT_TRUE(capture.mentions("this world directory is not named as a 32-character hex GUID; the archive can be taken but a restore will refuse it"));
}

TEST(BackupCreation, refuses_without_exactly_one_world)
{
    Install install;
    auto root = save::backup_save_games_root(install.instance.install_dir);
    fs::create_directories(root / "FFFF");
    auto two = install.backup();
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().text(), "invalid spec: refusing to back up: " + root.string() + " holds 2 world directories (0123456789abcdef0123456789abcdef, FFFF); exactly one is expected");
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_EQ(install.backup().error().text(), "invalid spec: no world to back up: " + root.string() + " holds no world directory; it only appears at the server's first save");
    fs::remove_all(root);
    auto missing = install.backup();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("invalid spec: no world to back up: cannot list " + root.string() + " (")) << missing.error().text();
    EXPECT_FALSE(fs::exists(install.folder())) << "nothing is written before the world is found";
}

TEST(BackupCreation, a_link_anywhere_in_the_world_fails_and_leaves_nothing)
{
    Install install;
    fs::create_directory_symlink(install.temp.path, install.world / "Players/escape");
    auto info = install.backup();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "invalid spec: " + (install.world / "Players/escape").string() + " is a junction, mount point, or symlink; refusing to archive data outside the instance tree");
    EXPECT_TRUE(install.leftovers().empty());
}

TEST(BackupCreation, a_cancel_at_any_phase_leaves_no_archive_behind)
{
    struct Phase {
        std::string_view name;
        std::function<void(BackupCreationOptions&, std::atomic<bool>&)> arm;
    };
    std::vector<Phase> const phases = {
        { "before the first member", [](auto& o, auto& cancel) { o.on_member = [&cancel](std::size_t i, std::string const&) { if (i == 0) cancel = true; }; } },
        { "while the third member is copied", [](auto& o, auto& cancel) { o.on_member = [&cancel](std::size_t i, std::string const&) { if (i == 2) cancel = true; }; } },
        { "after the flush", [](auto& o, auto& cancel) { o.on_finished = [&cancel] { cancel = true; }; } },
        { "before the call", [](auto&, auto& cancel) { cancel = true; } },
    };
    for (auto const& phase : phases) {
        Install install;
        std::atomic<bool> cancel { false };
        BackupCreationOptions options;
        options.now = fixed_now;
        phase.arm(options, cancel);
        auto info = create_backup_archive(install.instance, 17, install.backups, cancel, options);
        ASSERT_FALSE(info) << phase.name;
        EXPECT_EQ(info.error().text(), "cancelled: the backup was cancelled while it was being written; nothing was renamed into place") << phase.name;
        EXPECT_TRUE(install.leftovers().empty()) << phase.name;
    }
}

TEST(BackupCreation, refuses_names_a_restore_would_refuse)
{
    struct Case {
        std::string file;
        std::string says;
    };
    std::vector<Case> const cases = {
        { "Players/a\\b.sav", "a restore refuses its archive member name \"world/Players/a\\\\b.sav\": it contains a backslash" },
        { "Players/c:d.sav", "it has a `:` in a component" },
        { "Players/trailing.", "a component ends in a dot or a space" },
        { "Players/space ", "a component ends in a dot or a space" },
        { "Players/CON.sav", "a component is a reserved Windows device name" },
        { "PLAYER~1/x.sav", "8.3 short-name alias" },
        { "level.sav", "its archive member name \"world/level.sav\" differs from \"world/Level.sav\" only in letter case" },
        { "Players/\u00c4.sav", "" },
    };
    for (auto const& c : cases) {
        Install install;
        write_text(install.world / c.file, "x");
        if (c.file == "Players/\u00c4.sav")
            write_text(install.world / "Players/\u00e4.sav", "y");
        auto info = install.backup();
        ASSERT_FALSE(info) << c.file;
        auto text = info.error().text();
        EXPECT_TRUE(text.starts_with("invalid spec: " + install.world.string() + "/")) << text;
        EXPECT_NE(text.find("refusing to back up this file, because"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(install.leftovers().empty()) << c.file;
    }
}

TEST(BackupCreation, a_name_that_is_not_utf8_is_refused)
{
    Install install;
    write_text(install.world / "Players/\xff.sav", "x");
    auto info = install.backup();
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().text().find("filename is not valid UTF-8; refusing to archive it"), std::string::npos);
    EXPECT_TRUE(install.leftovers().empty());
}

// A world whose manifest would pass the cap every read of an archive holds it to is refused before a member is
// written, naming the count and the folder; the folder's name, chosen by whoever made it, is shown with its
// escape sequence escaped, in the refusal as in the log.
TEST(BackupCreation, a_world_whose_manifest_would_pass_the_read_cap_is_refused_before_writing)
{
    Install install;
    auto const world = install.world.parent_path() / "world\x1b[2J";
    fs::rename(install.world, world);
    // Long paths make the manifest pass 8 MiB with a few thousand files: each entry repeats its path.
    fs::path deep = world;
    for (int level = 0; level < 14; ++level)
        deep /= std::string(240, static_cast<char>('a' + level));
    fs::create_directories(deep);
    constexpr int deep_files = 2500;
    for (int i = 0; i < deep_files; ++i)
        write_text(deep / fmt::format("{:04}.sav", i), "");
    ward::rt::log::Capture capture;
    BackupCreationOptions options;
    bool wrote_a_member = false;
    options.on_member = [&](std::size_t, std::string const&) { wrote_a_member = true; };
    auto info = install.backup(options);
    ASSERT_FALSE(info);
    auto const shown = (world.parent_path() / "world\\u{1b}[2J").string();
    auto const text = info.error().text();
    std::string const start = fmt::format("invalid spec: refusing to back up {}: the archive would hold {} files, and the manifest.json listing them would be ",
                                          shown, deep_files + 5);
    std::string const end = " bytes, larger than the 8388608-byte cap at which the archive's own read-back and every restore refuse it. Move files the "
                            "server does not need out of the world folder, and take the backup again";
    ASSERT_TRUE(text.starts_with(start) && text.ends_with(end)) << text;
    EXPECT_GT(std::stoull(text.substr(start.size(), text.size() - start.size() - end.size())), manifest_read_cap);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_FALSE(wrote_a_member);
    EXPECT_TRUE(install.leftovers().empty()) << "neither a working file nor an archive";
    bool warned = false;
    for (auto const& event : capture.events())
        if (event.message.starts_with("this world directory is not named as a 32-character hex GUID")) {
            warned = true;
            EXPECT_EQ(event.field("world"), shown);
        }
    EXPECT_TRUE(warned);
}

TEST(BackupCreation, members_carry_the_earliest_dos_time_and_no_large_file_records)
{
    Install install;
    auto info = install.backup();
    ASSERT_TRUE(info);
    auto headers = local_headers(info->path);
    ASSERT_EQ(headers.size(), 6u);
    EXPECT_EQ(headers.back().name, "manifest.json");
    for (auto const& header : headers) {
        EXPECT_EQ(header.method, 8) << header.name;
        EXPECT_EQ(header.dos_date, 0x0021) << header.name;
        EXPECT_EQ(header.dos_time, 0x0000) << header.name;
        EXPECT_FALSE(header.zip64) << header.name;
    }
}

// Slow (a 5 GiB member is deflated and digested); run with --gtest_also_run_disabled_tests.
TEST(BackupCreation, DISABLED_a_five_gibibyte_member_gets_large_file_records)
{
    Install install;
    {
        std::ofstream big(install.world / "Level.sav", std::ios::binary | std::ios::trunc);
        big.seekp(5LL * 1024 * 1024 * 1024 - 1);
        big.put('!');
    }
    auto info = install.backup();
    ASSERT_TRUE(info) << info.error().text();
    auto inspected = inspect_backup_archive(info->path, fixed_now);
    ASSERT_TRUE(inspected) << inspected.error().text();
    EXPECT_GT(inspected->world_bytes, 5ULL * 1024 * 1024 * 1024);
    for (auto const& header : local_headers(info->path))
        EXPECT_EQ(header.zip64, header.name == "world/Level.sav") << header.name;
    int code = 0;
    zip_t* handle = zip_open(info->path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(handle, nullptr) << code;
    zip_int64_t level = zip_name_locate(handle, "world/Level.sav", 0);
    ASSERT_GE(level, 0);
    // The last bytes inflate back: the entry's data is whole past the 4 GiB mark.
    zip_file_t* file = zip_fopen_index(handle, static_cast<zip_uint64_t>(level), 0);
    ASSERT_NE(file, nullptr);
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    char last = 0;
    for (zip_int64_t n; (n = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::uint64_t>(n);
        last = buffer[static_cast<std::size_t>(n - 1)];
    }
    zip_fclose(file);
    zip_discard(handle);
    EXPECT_EQ(total, 5ULL * 1024 * 1024 * 1024);
    EXPECT_EQ(last, '!');
}

/*
 * Checks the rules that map a server install to its save folders and decide which folder there is
 * the one live world. Path building, name rules, stamps and most volume choices are tested on
 * plain values, while world lookup, scanning and tree size run against folders made in a temporary
 * directory. Expected error texts are compared in full in several places, so rewording a message
 * means changing it here too.
 */
#include <gtest/gtest.h>
#include <ward/core/save/layout.h>
#include "save/scripted_entries.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include "save/world_scan.h"

using namespace ward::core;
using namespace ward::core::save;
using ward::core::testing::ScriptedEntries;
using ward::testing::TempDir;
using ward::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Holds 32 hex digits in both upper and lower case, so the tests that accept it also show that
// case does not matter.
constexpr std::string_view guid = "0123456789ABCDEF0123456789abcdef";


} // namespace

TEST(SaveLayout, builds_the_install_folders_for_both_server_builds)
{
    fs::path install = "/srv/pal";
    EXPECT_EQ(saved_dir(install), "/srv/pal/Pal/Saved");
    EXPECT_EQ(backup_save_games_root(install), "/srv/pal/Pal/Saved/SaveGames/0");
    EXPECT_EQ(server_config_dir(install), "/srv/pal/Pal/Saved/Config/LinuxServer");
    EXPECT_EQ(server_config_dir(install, ServerPlatform::Windows), "/srv/pal/Pal/Saved/Config/WindowsServer");
    EXPECT_EQ(server_config_folder_name(ServerPlatform::Linux), "LinuxServer");
}

TEST(SaveLayout, live_world_names_exclude_hidden_parked_and_staged_worlds)
{
    struct Case {
        std::string_view name;
        bool live;
    };
    // A name is excluded by a leading dot or by one of the lower-case markers. The match is
    // case-sensitive, so PRE-RESTORE stays live, and an empty name has nothing that excludes it.
    Case const cases[] = {
        { guid, true },
        { "abc", true },
        { "", true },
        { ".hidden", false },
        { "0123.pre-restore-20250101T000000Z", false },
        { "x.restore-undo-1", false },
        { "x.pre-migration-1", false },
        { "x.migration-undo-2", false },
        { "world.migrating", false },
        { "x.PRE-RESTORE-1", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_live_world_dir_name(c.name), c.live) << c.name;
}

TEST(SaveLayout, the_one_world_rule)
{
    TempDir temp;
    auto root = backup_save_games_root(temp.path);
    // The result has two layers: an error means the lookup was refused, while a value holding
    // nullopt means there is no world. A missing folder is the second case.
    EXPECT_EQ(live_world_dir(temp.path).value(), std::nullopt) << "no SaveGames/0 is no world";
    fs::create_directories(root);
    EXPECT_EQ(backup_world_name(temp.path).value(), std::nullopt);

    // One real world is surrounded by entries that must not count: a parked copy, a hidden folder,
    // a staged one, a plain file and a symlink. Were the link followed, the same world would be
    // counted twice and the lookup would fail.
    fs::create_directories(root / guid);
    fs::create_directories(root / (std::string(guid) + ".pre-restore-20250101T000000Z"));
    fs::create_directories(root / ".staging");
    fs::create_directories(root / "x.migrating");
    write_text(root / "plain-file", "x");
    fs::create_directory_symlink(root / guid, root / "linked");
    EXPECT_EQ(backup_world_name(temp.path).value(), std::string(guid));
    EXPECT_EQ(live_world_dir(temp.path).value(), root / guid);

    // A second live name turns the answer into an error that gives the count and both names,
    // because picking one could restore over the wrong world.
    fs::create_directories(root / "AAAA");
    auto several = live_world_dir(temp.path);
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().text(), "invalid spec: refusing to restore: " + root.string() + " holds 2 world directories (0123456789ABCDEF0123456789abcdef, AAAA); exactly one is expected");
}

TEST(SaveLayout, the_world_scan_skips_an_unreadable_entry_and_reads_on)
{
    TempDir temp;
    for (auto name : { "AAAA", "BBBB", "CCCC" })
        fs::create_directories(temp / name);
    // An entry that cannot be stat'ed (it vanished between the read and the stat) costs only itself.
    ScriptedEntries entries({ "AAAA", std::errc::io_error, "gone", std::errc::permission_denied, "CCCC" });
    // Both failed reads and the name with no folder behind it are skipped, and CCCC after them is
    // still found. BBBB exists on disk but is not in the script, so its absence shows that names
    // come from the stream alone.
    EXPECT_EQ(scan_world_dirs(temp.path, entries), (std::vector<fs::path> { temp / "AAAA", temp / "CCCC" }));

    // This stream never reports its end, so a scan that skipped errors without limit would loop
    // forever.
    struct Failing final : save::EntryStream {
        std::expected<std::optional<std::string>, std::error_code> next() override { return std::unexpected(std::make_error_code(std::errc::io_error)); }
    } failing;
    EXPECT_TRUE(scan_world_dirs(temp.path, failing).empty()) << "a read error that repeats ends the scan";
}

TEST(SaveLayout, validates_world_guids)
{
    struct Case {
        std::string name;
        std::string reason;
    };
    // The last case is 31 letters plus a character of two UTF-8 bytes: 33 bytes but 32 characters.
    // It passes the length check and is then quoted whole, so both length and message work on
    // characters, not bytes.
    Case const cases[] = {
        { std::string(guid), "" },
        { "", "it is empty" },
        { std::string(31, 'a'), "it is 31 characters long, not 32" },
        { std::string(31, 'a') + "g", "'g' is not a hex digit" },
        { std::string(31, 'a') + "\u00e9", "'\u00e9' is not a hex digit" },
    };
    for (auto const& c : cases) {
        auto result = validate_world_guid(c.name, "/b/x.zip");
        if (c.reason.empty()) {
            EXPECT_TRUE(result) << c.name;
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "invalid spec: /b/x.zip: the manifest's world_guid \"" + c.name + "\" is not a world directory name (" + c.reason +
                                             "); Pal/Saved/SaveGames/0/ holds one 32-character hex GUID (palworld-facts.md), and a restore joins this value onto that path — refusing to restore");
    }
}

TEST(SaveLayout, final_components)
{
    EXPECT_EQ(final_component_string("/a/b").value(), "b");
    EXPECT_EQ(final_component_string("/a/b/").value(), "b");
    EXPECT_EQ(final_component_string("/a/b/.").value(), "b");
    // A lone 0xFF byte is not valid UTF-8 and comes back as the replacement character U+FFFD,
    // encoded as EF BF BD.
    EXPECT_EQ(final_component_string("/a/\xff").value(), "\xEF\xBF\xBD");
    EXPECT_EQ(final_component_string("/").error().text(), "invalid spec: / has no final component");
    // A trailing dot is dropped, but two dots are refused instead of being resolved to the parent.
    EXPECT_FALSE(final_component_string("/a/.."));
}

TEST(SaveLayout, formats_utc_stamps)
{
    // File times count 100-nanosecond ticks, 10000000 to the second, from a start before 1970.
    // Values before the Unix epoch, such as 0, are clamped to it.
    EXPECT_EQ(format_utc_stamp(0), "19700101T000000Z");
    EXPECT_EQ(format_utc_stamp(unix_epoch_as_file_time), "19700101T000000Z");
    // 2025-03-07 04:05:06 UTC is 1741320306 s after 1970.
    EXPECT_EQ(format_utc_stamp(unix_epoch_as_file_time + 1741320306ULL * 10000000ULL + 9999999), "20250307T040506Z");
    // 951782400 seconds after 1970 is the leap day of the year 2000, which a plain rule of no leap
    // day in century years would miss.
    EXPECT_EQ(format_utc_stamp(unix_epoch_as_file_time + 951782400ULL * 10000000ULL), "20000229T000000Z");
}

TEST(SaveLayout, picks_the_volume_with_the_longest_mount_point)
{
    // Mount points match by whole components, so /srv/game does not claim /srv/games/server/x. Of
    // the two entries for /srv/games the later one wins, giving 4, as a later mount covers an
    // earlier one at the same place.
    std::vector<MountedVolume> volumes { { "/", 1 }, { "/srv/games", 2 }, { "/srv/game", 3 }, { "/srv/games", 4 } };
    EXPECT_EQ(volume_for_path(volumes, "/srv/games/server/x"), (std::pair { fs::path("/srv/games"), std::uint64_t { 4 } }));
    EXPECT_EQ(volume_for_path(volumes, "/srv/gamesx/y")->first, "/");
    EXPECT_EQ(volume_for_path({ { "/srv", 1 } }, "/home/x"), std::nullopt);

    auto real = volume_for_path(mounted_volumes(), fs::temp_directory_path());
    ASSERT_TRUE(real) << "every path lies on some mounted volume";
    EXPECT_GT(real->second, 0u);
}

TEST(SaveLayout, tree_size_counts_files_and_refuses_links)
{
    TempDir temp;
    fs::create_directories(temp / "w/empty");
    EXPECT_EQ(world_tree_size(temp / "w/empty").value().files, 0u);
    write_text(temp / "w/Level.sav", std::string(1000, 'x'));
    write_text(temp / "w/Players/a.sav", std::string(24, 'x'));
    auto size = world_tree_size(temp / "w");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->bytes, 1024u);
    EXPECT_EQ(size->files, 2u);

    fs::create_directories(temp / "w/a/b");
    // The link leads back to a folder that contains it, so following it would never end. It sits
    // three levels down to show that the check applies below the top folder.
    fs::create_directory_symlink(temp.path, temp / "w/a/b/c");
    auto refused = world_tree_size(temp / "w");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid spec: " + (temp / "w/a/b/c").string() + " is a junction, mount point, or symlink; refusing to migrate outside the selected world");
    // A missing folder is reported as an I/O error, not as an invalid spec like the link above.
    EXPECT_EQ(world_tree_size(temp / "missing").error().kind(), CoreErrorKind::Io);
}

/*
 * Exercises, on real temporary folders, the swap that puts an unpacked SteamCMD in place, and the
 * recovery and clean-up that follow an unfinished one. The install tests share a path: staged()
 * makes a filled staging folder for the target, install_into_folder consumes it, and the test
 * reads files back and counts what is left in the parent. The recovery and sweep tests instead
 * build sibling folders by hand from a name prefix plus unique_suffix(). Because those tests
 * depend on folder times, contents are written first and make_old is called last.
 */
#include "download/folder_hooks.h"
#include <ward/testing/temp_dir.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ward/rt/log.h>
#include <ward/steam/download/folders.h>

using namespace ward::steam;
using ward::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first because ofstream does not create them. Binary mode keeps the
// bytes exact, which the marker comparison relies on, and an existing file is replaced.
void write(fs::path const& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// Sets access and modification time to now minus the age, cut down to whole seconds, so the result
// is at least as old as asked, never younger. A link is aged itself instead of its target. Adding
// an entry to a folder refreshes that folder's time, so call this after filling it.
void make_old(fs::path const& path, std::chrono::seconds age)
{
    auto when = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec times[2] = { { secs, 0 }, { secs, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A staging folder holding an unpacked SteamCMD.
StagingDir staged(fs::path const& steamcmd_dir, std::string_view content = "#!/bin/sh\n")
{
    auto staging = create_staging_dir(steamcmd_dir);
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a StagingDir.
    EXPECT_TRUE(staging.has_value());
    write(staging->path() / "steamcmd.sh", content);
    return std::move(*staging);
}

// Counts direct entries only. Called on the parent of the SteamCMD folder, it exposes a staging or
// aside folder that was left behind, because each adds one.
std::size_t entries_in(fs::path const& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator { dir }, fs::directory_iterator {}));
}

} // namespace

TEST(SteamCmdFolder, marker_is_the_fixed_216_bytes)
{
    // Pins both lengths, so an accidental edit to either constant fails here.
    EXPECT_EQ(marker_name.size(), 20u);
    EXPECT_EQ(marker_content.size(), 216u);
}

TEST(SteamCmdFolder, names_and_suffixes)
{
    // The path is split at its last component: "/data/steamcmd" gives the parent "/data", and
    // "steamcmd" joined with the suffix gives "steamcmd.tmp-".
    auto prefix = sibling_prefix("/data/steamcmd", temporary_suffix);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->parent, "/data");
    EXPECT_EQ(prefix->prefix, "steamcmd.tmp-");
    // A bare relative name has no parent and "/" has no last component, so neither can have a
    // sibling name.
    EXPECT_FALSE(sibling_prefix("steamcmd", temporary_suffix).has_value());
    EXPECT_FALSE(sibling_prefix("/", temporary_suffix).has_value());

    auto suffix = unique_suffix();
    EXPECT_NE(suffix, unique_suffix());
    EXPECT_TRUE(has_unique_suffix("steamcmd.tmp-" + suffix, "steamcmd.tmp-"));
    // Each name breaks the suffix shape in one way: too few numbers, too many, a letter, trailing
    // text, or nothing after the prefix. Names like these may belong to the user, so they must not
    // count as ours.
    for (std::string_view name : { "steamcmd.tmp-1-2", "steamcmd.tmp-1-2-3-4", "steamcmd.tmp-a-2-3", "steamcmd.tmp-1-2-3.bak", "steamcmd.tmp-" })
        EXPECT_FALSE(has_unique_suffix(name, "steamcmd.tmp-")) << name;
}

TEST(SteamCmdFolder, a_missing_folder_receives_the_staging_folder_with_its_marker)
{
    TempDir data;
    auto dir = data.path / "steamcmd";
    ASSERT_TRUE(install_into_folder(staged(dir), dir).has_value());
    EXPECT_EQ(read_file(dir / marker_name), marker_content);
    EXPECT_TRUE(fs::exists(dir / "steamcmd.sh"));
    // One entry means that only the installed folder remains and no staging folder is left beside
    // it.
    EXPECT_EQ(entries_in(data.path), 1u);
}

TEST(SteamCmdFolder, empty_and_marked_folders_are_swapped_and_the_aside_folder_deleted)
{
    TempDir data;
    auto dir = data.path / "steamcmd";
    // The first install meets an empty folder, which needs no marker. It leaves a marked folder
    // behind, and that is what lets the second install replace it.
    fs::create_directories(dir);
    ASSERT_TRUE(install_into_folder(staged(dir, "one"), dir).has_value());
    EXPECT_EQ(read_file(dir / "steamcmd.sh"), "one");
    // This extra file shows that the folder is replaced as a whole: a merge of the new files into
    // the old folder would leave it there.
    write(dir / "old-cache", "x");
    ASSERT_TRUE(install_into_folder(staged(dir, "two"), dir).has_value());
    EXPECT_EQ(read_file(dir / "steamcmd.sh"), "two");
    EXPECT_FALSE(fs::exists(dir / "old-cache"));
    EXPECT_EQ(entries_in(data.path), 1u);
}

TEST(SteamCmdFolder, foreign_folders_are_refused_and_left_untouched)
{
    // make() builds whatever occupies the target path before the install; it also gets the parent,
    // for cases that need something beside the target.
    struct Case {
        std::string label;
        std::function<void(fs::path const& data, fs::path const& dir)> make;
    };
    Case const cases[] {
        { "user file, no marker", [](auto const&, auto const& dir) { write(dir / "notes.txt", "mine"); } },
        { "marker is a directory", [](auto const&, auto const& dir) { fs::create_directories(dir / marker_name); } },
        { "plain file", [](auto const&, auto const& dir) { write(dir, "mine"); } },
        { "link to a marked folder", [](auto const& data, auto const& dir) {
             // The link's target carries a valid marker, so the refusal has to come from the path
             // being a link.
             write(data / "real" / marker_name, marker_content);
             fs::create_directory_symlink(data / "real", dir);
         } },
    };
    for (auto const& c : cases) {
        TempDir data;
        auto dir = data.path / "steamcmd";
        c.make(data.path, dir);
        // Counted before staged() adds its folder, so an equal count afterwards proves the staging
        // folder is gone. In the link case, for example, it is 2 before and 2 after: "real" and
        // the link.
        auto before = entries_in(data.path);
        auto result = install_into_folder(staged(dir), dir);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_TRUE(result.error().message.starts_with("Hostwarden did not install SteamCMD into " + dir.string())) << c.label;
        EXPECT_EQ(entries_in(data.path), before) << c.label << ": the staging folder is removed, nothing else changes";
        // In the plain file case this path runs through something that is not a folder; exists()
        // answers false for that and does not throw.
        EXPECT_FALSE(fs::exists(dir / "steamcmd.sh")) << c.label;
    }
}

TEST(SteamCmdFolder, an_interrupted_swap_is_undone_on_the_next_run)
{
    TempDir data;
    auto dir = data.path / "steamcmd";
    ASSERT_TRUE(install_into_folder(staged(dir, "old"), dir).has_value());

    // The swap runs in a child process so that SIGKILL ends it without any clean-up, as a real
    // crash would, while the test process survives to inspect the disk.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so only the child's copy of the hook changes and the recovery below
        // runs without it. Should the hook not fire, _exit ends the child without running
        // destructors, so the shared temporary folder is not deleted under the parent.
        hooks::between_swap_renames = [] { ::raise(SIGKILL); };
        (void)install_into_folder(staged(dir, "new"), dir);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean the hook was never reached and the rest of the test would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(fs::exists(dir)) << "the child died between the renames";

    // An unmarked look-alike only draws a warning.
    fs::create_directories(data.path / ("steamcmd.aside-" + unique_suffix()) / "stuff");
    ward::rt::log::Capture capture;
    // At this point the old folder exists only under its aside name. Recovery has to restore
    // "old", not finish the swap to "new".
    recover_interrupted_swap(dir);
    EXPECT_EQ(read_file(dir / "steamcmd.sh"), "old");
    EXPECT_TRUE(capture.mentions("the previous folder has been put back"));
    EXPECT_TRUE(capture.mentions("was not written by Hostwarden"));
}

TEST(SteamCmdFolder, recovery_takes_the_newest_marked_aside_folder)
{
    TempDir data;
    auto dir = data.path / "steamcmd";
    auto older = data.path / ("steamcmd.aside-" + unique_suffix());
    auto newer = data.path / ("steamcmd.aside-" + unique_suffix());
    write(older / marker_name, marker_content);
    write(older / "which", "older");
    write(newer / marker_name, marker_content);
    write(newer / "which", "newer");
    // Ages are set only after both files are in each folder, because writing them would reset the
    // folder time that decides which one is newest.
    make_old(older, std::chrono::hours { 2 });
    make_old(newer, std::chrono::hours { 1 });
    recover_interrupted_swap(dir);
    EXPECT_EQ(read_file(dir / "which"), "newer");
    // Recovery moves back a single folder; the older candidate is left where it is.
    EXPECT_TRUE(fs::exists(older));

    // With the folder present, recovery does nothing.
    recover_interrupted_swap(dir);
    EXPECT_TRUE(fs::exists(older));
}

TEST(SteamCmdFolder, sweep_removes_only_stale_folders_with_our_exact_names)
{
    TempDir data;
    auto dir = data.path / "steamcmd";
    // Each folder differs from stale_tmp, the one the first sweep must delete, in one respect: too
    // young, wrong suffix, a plain file, a link, or an aside folder with or without a marker.
    auto fresh_tmp = data.path / ("steamcmd.tmp-" + unique_suffix());
    auto stale_tmp = data.path / ("steamcmd.tmp-" + unique_suffix());
    auto foreign_tmp = data.path / "steamcmd.tmp-backup";
    auto file_tmp = data.path / ("steamcmd.tmp-" + unique_suffix());
    auto link_tmp = data.path / ("steamcmd.tmp-" + unique_suffix());
    auto marked_aside = data.path / ("steamcmd.aside-" + unique_suffix());
    auto unmarked_aside = data.path / ("steamcmd.aside-" + unique_suffix());
    for (auto const& p : { fresh_tmp, stale_tmp, foreign_tmp, unmarked_aside })
        fs::create_directories(p);
    write(marked_aside / marker_name, marker_content);
    write(file_tmp, "x");
    fs::create_directory_symlink(stale_tmp, link_tmp);
    make_old(fresh_tmp, std::chrono::minutes { 59 });
    // The link is aged itself, not through its target, so its survival below is not owed to being
    // too young.
    for (auto const& p : { stale_tmp, foreign_tmp, file_tmp, link_tmp, marked_aside, unmarked_aside })
        make_old(p, std::chrono::hours { 24 });

    sweep_stale_folders(dir); // No usable program file: aside folders stay.
    EXPECT_TRUE(fs::exists(fresh_tmp));
    EXPECT_FALSE(fs::exists(stale_tmp));
    EXPECT_TRUE(fs::exists(foreign_tmp));
    EXPECT_TRUE(fs::exists(file_tmp));
    EXPECT_TRUE(fs::is_symlink(link_tmp));
    EXPECT_TRUE(fs::exists(marked_aside));

    // The limit lies between 59 and 60 minutes: the same folder that survived the first sweep is
    // old enough now.
    make_old(fresh_tmp, std::chrono::minutes { 60 });
    // With a usable program file in place the marked aside folder is no longer needed as a backup,
    // so the second sweep may delete it. The unmarked one stays at any age, since nothing shows
    // that it is ours.
    write(dir / "steamcmd.sh", "#!/bin/sh\n");
    sweep_stale_folders(dir);
    EXPECT_FALSE(fs::exists(fresh_tmp));
    EXPECT_FALSE(fs::exists(marked_aside));
    EXPECT_TRUE(fs::exists(unmarked_aside));
}

TEST(SteamCmdFolder, usable_program_file)
{
    TempDir data;
    auto real = data.path / "real-data";
    write(real / "steamcmd" / "steamcmd.sh", "#!/bin/sh\n");
    write(real / "empty" / "steamcmd.sh", "");
    fs::create_directories(real / "folder" / "steamcmd.sh");
    // This link sits between the data folder and the program file, which makes the path unusable
    // even though the file behind it is good. The next link stands for the data folder itself and
    // is accepted.
    fs::create_directory_symlink(real / "steamcmd", real / "linked");
    fs::create_directory_symlink(real, data.path / "linked-data");

    EXPECT_TRUE(is_usable_program_file(real / "steamcmd" / "steamcmd.sh", real));
    EXPECT_FALSE(is_usable_program_file(real / "empty" / "steamcmd.sh", real));
    EXPECT_FALSE(is_usable_program_file(real / "folder" / "steamcmd.sh", real));
    EXPECT_FALSE(is_usable_program_file(real / "missing" / "steamcmd.sh", real));
    EXPECT_FALSE(is_usable_program_file(real / "linked" / "steamcmd.sh", real));
    // A link above the data folder is not ours to judge.
    EXPECT_TRUE(is_usable_program_file(data.path / "linked-data" / "steamcmd" / "steamcmd.sh", data.path / "linked-data"));

    auto verdict = verify_program_file(real / "empty" / "steamcmd.sh", real / "empty");
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().kind, SteamError::Kind::Download);
    // The message is searched, not compared whole, because the file name is only one part of it.
    EXPECT_NE(verdict.error().message.find("Missing file: " + (real / "empty" / "steamcmd.sh").string() + "."), std::string::npos);
}


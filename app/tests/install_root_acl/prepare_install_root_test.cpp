/*
 * Exercises `prepare_install_root` on real folders under a fresh `TempDir`, then the volume probe
 * and the question put to the operator when a drive keeps no permissions. Tests build a chain of
 * parents, set modes with `chmod`, make the call, and compare either the returned handles and
 * on-disk mode or the full refusal text. Whole-string comparison means a change of wording in the
 * checks breaks these tests. Failures that a normal disk will not produce come from a `Platform`
 * with two operations swapped, and the operator's answer comes from a recording dialog double.
 */
#include <gtest/gtest.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/install_root_acl/confirm_unprotected_install.h>
#include <hostwarden/install_root_acl/prepare_install_root.h>
#include "install_root_acl/refusal_words.h"

#include <ward/testing/temp_dir.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/log.h>

using namespace hostwarden::install_root_acl;
using namespace hostwarden::install_root_acl::refusal_words;
using ward::testing::TempDir;

namespace {

// Uses `lstat`, so a symbolic link would report its own mode and not its target's. The check has
// to be EXPECT because ASSERT cannot be used in a function that returns a value.
mode_t mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file-type bits but keeps setuid, setgid and sticky beside the nine
    // permission bits, so a stray special bit also fails a comparison with 0750.
    return info.st_mode & 07777;
}

// Counts the named components of a path. Iterating an absolute path yields "/" first, and a
// trailing slash yields an empty part; neither is counted, so "/tmp/x/servers/my-world" gives 4.
std::size_t levels(std::filesystem::path const& path)
{
    std::size_t count = 0;
    for (auto const& part : path)
        count += part != "/" && !part.empty();
    return count;
}

// A file system that keeps no modes: asking answers `supports`, setting a mode fails.
Platform without_modes(bool supports)
{
    // Starts from the real platform so that creating and removing folders still happens on disk;
    // just the two operations below are scripted.
    auto platform = real_platform();
    platform.supports_permissions = [supports](int) { return supports; };
    // EPERM is 1 on Linux, which is the number at the end of the "install_root_acl_set_failed: 1"
    // texts expected further down.
    platform.set_mode = [](int, mode_t) -> ward::rt::ErrorOr<void> { return std::unexpected(ward::rt::Error::from_syscall("chmod", EPERM)); };
    return platform;
}

// Dialog double that gives one fixed answer and keeps a copy of each request, so a test can check
// both the outcome and the exact wording shown.
struct Answering final : hostwarden::error::MessageDialogs {
    bool answer;
    std::vector<hostwarden::error::MessageDialogRequest> asked;
    explicit Answering(bool a)
        : answer(a)
    {
    }
    bool show(hostwarden::error::MessageDialogRequest const& request) override
    {
        asked.push_back(request);
        return answer;
    }
};

} // namespace

TEST(PrepareInstallRoot, creates_a_new_folder_with_mode_0750_and_holds_the_chain)
{
    TempDir dir;
    auto install = dir.path / "servers" / "my-world";
    // Creates the parent but not the install folder: a missing parent is a refusal, as the chain
    // test shows, while the last level is the one the call makes.
    std::filesystem::create_directories(install.parent_path());
    ::umask(022);
    // Under mask 022 a plain 0777 mkdir would give 0755, so finding 0750 afterwards shows that the
    // mode was chosen on purpose and did not come from the mask.
    auto prepared = prepare_install_root(install);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->created);
    EXPECT_FALSE(prepared->unprotected_note);
    EXPECT_EQ(prepared->path, install);
    // One handle for each named level plus one for "/": a path of 4 levels must hold 5.
    EXPECT_EQ(prepared->handles.size(), levels(install) + 1);
    EXPECT_EQ(mode_of(install), 0750u);
    struct stat held {};
    ASSERT_EQ(::fstat(prepared->handles.back().get(), &held), 0);
    struct stat on_disk {};
    ASSERT_EQ(::stat(install.c_str(), &on_disk), 0);
    // Equal inode numbers tie the last handle to the folder now at that path, so the chain ends at
    // the install folder and not at its parent.
    EXPECT_EQ(held.st_ino, on_disk.st_ino);
}

TEST(PrepareInstallRoot, refuses_paths_without_a_usable_parent_or_name)
{
    TempDir dir;
    struct Row {
        std::filesystem::path path;
        std::string expected;
    };
    // "/" has no name to create and "relative-name" has an empty parent. In the third row "a" does
    // not exist, yet the refusal is about the path itself, so the ".." name is rejected before a
    // missing parent is reported. The last name is 256 bytes, one over the usual Linux limit of
    // 255.
    Row const rows[] = {
        { "/", "Hostwarden cannot find the parent of install folder \"/\"." },
        { "relative-name", "Hostwarden cannot find the parent of install folder \"relative-name\"." },
        { dir.path / "a" / "..", "Hostwarden cannot use " + q(dir.path / "a" / "..") + " as an install folder." },
        { dir.path / std::string(256, 'n'), "install_root_acl_name_too_long" },
    };
    for (auto const& row : rows) {
        auto prepared = prepare_install_root(row.path);
        ASSERT_FALSE(prepared) << row.path;
        EXPECT_EQ(prepared.error(), row.expected);
    }
}

TEST(PrepareInstallRoot, refuses_chains_another_account_could_change)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path / "real");
    std::filesystem::create_directory_symlink(dir.path / "real", dir.path / "link");
    std::filesystem::create_directories(dir.path / "shared");
    // Modes are set by `chmod` after creation because a umask such as 022 would strip the group
    // and other write bits these rows depend on.
    set_mode(dir.path / "shared", 0775);
    std::filesystem::create_directories(dir.path / "open");
    set_mode(dir.path / "open", 0777);
    std::ofstream(dir.path / "file") << "x";

    struct stat info {};
    // The folder's group is read back and not assumed, since a new folder can inherit its group
    // from its parent; the expected text must name the actual one.
    ASSERT_EQ(::stat((dir.path / "shared").c_str(), &info), 0);
    struct Row {
        std::filesystem::path install;
        std::string expected;
    };
    // The rows cover both positions of a bad level. As a parent, "link" has its refusal wrapped in
    // advice to create the folder first; as the install folder, the same refusal stands bare. Mode
    // 0777 also has the group write bit, but the wider audience, every local account, is what gets
    // named.
    Row const rows[] = {
        { dir.path / "link" / "w",
          "Hostwarden cannot use " + q(dir.path / "link") + " as an install-folder parent (Hostwarden will not install through the symbolic "
          "link at " + q(dir.path / "link") + ". Pick a real folder.). Create that folder first, then try again." },
        { dir.path / "missing" / "w",
          "Hostwarden cannot use " + q(dir.path / "missing") + " as an install-folder parent (No such file or directory (os error 2)). "
          "Create that folder first, then try again." },
        { dir.path / "shared" / "w",
          "Hostwarden will not install at or under " + q(dir.path / "shared") + " because the members of " + group_words(info.st_gid)
          + " can replace its child folders. Choose a folder private to your account." },
        { dir.path / "open" / "w",
          "Hostwarden will not install at or under " + q(dir.path / "open")
          + " because every local account can replace its child folders. Choose a folder private to your account." },
        { dir.path / "file",
          "Hostwarden cannot use " + q(dir.path / "file") + " as an install folder because it is not a folder." },
        { dir.path / "link",
          "Hostwarden will not install through the symbolic link at " + q(dir.path / "link") + ". Pick a real folder." },
    };
    for (auto const& row : rows) {
        auto prepared = prepare_install_root(row.install);
        ASSERT_FALSE(prepared) << row.install;
        EXPECT_EQ(prepared.error(), row.expected);
    }
    // The refusal has to come before anything is created, so no folder may be left inside the
    // shared parent.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "shared" / "w"));
}

TEST(PrepareInstallRoot, a_sticky_world_writable_ancestor_cannot_lose_our_folder)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path / "sticky");
    // With the sticky bit, an entry can be renamed or deleted just by its owner, the directory's
    // owner or root. That is why 01777 passes here while the plain 0777 parent in the previous
    // test is refused.
    set_mode(dir.path / "sticky", 01777);
    auto prepared = prepare_install_root(dir.path / "sticky" / "w");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(mode_of(dir.path / "sticky" / "w"), 0750u);

    // The install folder itself is held to a stricter rule: others may not add anything to it.
    std::filesystem::create_directories(dir.path / "sticky" / "open");
    set_mode(dir.path / "sticky" / "open", 01777);
    auto open = prepare_install_root(dir.path / "sticky" / "open");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "Hostwarden will not install at or under " + q(dir.path / "sticky" / "open")
                  + " because every local account can modify or replace the folder. Choose a folder private to your account.");
}

TEST(PrepareInstallRoot, refuses_a_level_owned_by_another_account)
{
    // An unprivileged process cannot change a folder's owner to another uid. The skip returns from
    // the test before anything is created.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    TempDir dir;
    std::filesystem::create_directories(dir.path / "theirs");
    ASSERT_EQ(::chown((dir.path / "theirs").c_str(), 12345, 12345), 0);
    // The owner matters whatever the current mode bits say, because an owner can `chmod` the
    // folder later.
    auto prepared = prepare_install_root(dir.path / "theirs" / "w");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Hostwarden will not install at or under " + q(dir.path / "theirs")
                  + " because uid 12345 owns the folder and can rewrite its permissions. Choose a folder owned by your account.");
}

TEST(PrepareInstallRoot, existing_folders_empty_ones_are_hardened_full_ones_left_alone)
{
    TempDir dir;
    auto empty = dir.path / "empty";
    std::filesystem::create_directories(empty);
    // Begins stricter than the target, so the result shows that an empty folder is set to exactly
    // 0750, even where that gives the group read and search access it lacked.
    set_mode(empty, 0700);
    auto hardened = prepare_install_root(empty);
    ASSERT_TRUE(hardened) << hardened.error();
    EXPECT_FALSE(hardened->created);
    EXPECT_EQ(mode_of(empty), 0750u);

    auto full = dir.path / "full";
    std::filesystem::create_directories(full);
    std::ofstream(full / "PalServer.sh") << "#!/bin/sh\n";
    set_mode(full, 0755);
    // Opened after the first call and before the second, so the single event expected below
    // belongs to the folder that has contents.
    ward::rt::log::Capture capture;
    auto kept = prepare_install_root(full);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->created);
    EXPECT_EQ(mode_of(full), 0755u);
    auto events = capture.events_for("hostwarden_lib::install_root_acl");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "install folder already has contents; leaving its permissions as the operator set them");
    EXPECT_EQ(events[0].field("root"), full.string());
}

TEST(PrepareInstallRoot, a_file_system_without_permissions_gives_a_note_and_a_permissive_one_a_refusal)
{
    TempDir dir;
    // Both halves fail in the same way when setting the mode; the answer about the volume decides
    // the result. False gives success with the failure kept as a note, true gives a refusal.
    auto unprotected = prepare_install_root(dir.path / "usb-stick", without_modes(false));
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_TRUE(unprotected->created);
    EXPECT_EQ(unprotected->unprotected_note, "install_root_acl_set_failed: 1");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "usb-stick"));

    auto refused = prepare_install_root(dir.path / "ext4", without_modes(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Hostwarden could not set the permissions on " + q(dir.path / "ext4")
                  + " (install_root_acl_set_failed: 1), so it will not install a server there. This drive can hold permissions, so "
                    "something about that folder is refusing them — it may belong to another account, or be managed by something "
                    "else on this PC. Pick a folder you own, or make a new one.");
    // The folder this call created is removed again.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "ext4"));

    // An existing empty folder is never removed.
    std::filesystem::create_directories(dir.path / "kept");
    EXPECT_FALSE(prepare_install_root(dir.path / "kept", without_modes(true)));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "kept"));
}

TEST(VolumeSupportsPermissions, a_temporary_folder_keeps_modes)
{
    TempDir dir;
    ward::rt::UniqueFd fd { ::open(dir.path.c_str(), O_PATH | O_DIRECTORY) };
    // Compared with `true` by EXPECT_EQ because a filled optional holding false would also count
    // as true in a plain truth test. A bad descriptor must yield no answer, which differs from
    // "does not support".
    EXPECT_EQ(volume_supports_permissions(fd.get()), true);
    EXPECT_EQ(volume_supports_permissions(-1), std::nullopt);
}

TEST(ConfirmUnprotectedInstall, asks_with_two_buttons_and_answers_the_operators_choice)
{
    Answering yes { true };
    EXPECT_TRUE(confirm_unprotected_install_blocking(&yes, "/media/usb/servers/w"));
    ASSERT_EQ(yes.asked.size(), 1u);
    EXPECT_EQ(yes.asked[0].title, "Install here anyway?");
    EXPECT_EQ(yes.asked[0].kind, hostwarden::error::MessageKind::Warning);
    EXPECT_EQ(yes.asked[0].affirmative_label, "Install here");
    EXPECT_EQ(yes.asked[0].negative_label, "Cancel");
    EXPECT_EQ(yes.asked[0].message,
              "This drive cannot store file permissions:\n\n/media/usb/servers/w\n\nHostwarden cannot keep other accounts out of that "
              "folder. Anyone else who signs in to this PC will be able to change the server program Hostwarden runs, read the admin "
              "password, and edit or delete your world saves.\n\nA folder on an internal drive does not have this problem.");

    Answering no { false };
    EXPECT_FALSE(confirm_unprotected_install_blocking(&no, "/x"));
    // Having nobody to ask counts as a no: a null dialog pointer and the headless dialogs both
    // decline.
    EXPECT_FALSE(confirm_unprotected_install_blocking(nullptr, "/x"));
    auto headless = hostwarden::error::headless_message_dialogs();
    // Stderr is captured and thrown away so that output from the headless call does not clutter
    // the test log.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(confirm_unprotected_install_blocking(headless.get(), "/x"));
    (void)testing::internal::GetCapturedStderr();
}

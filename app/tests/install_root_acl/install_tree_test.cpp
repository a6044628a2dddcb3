// The walk over an install's files: what it refuses and in which words, what it leaves out, and how it treats a
// file system that keeps no owners or modes.

#include <cctype>
#include <gtest/gtest.h>
#include <hostwarden/install_root_acl/install_tree.h>
#include "install_root_acl/refusal_words.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace hostwarden::install_root_acl;
using namespace hostwarden::install_root_acl::refusal_words;
using ward::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The account that foreign files are given to. Handing a file to it takes root, so the rows that
// do so are marked.
constexpr uid_t other_account = 65534;

// Builds the owner's name as the refusals word it: the account name with its uid when the system
// knows the uid, otherwise just the number, such as "uid 65534". The name is copied at once
// because getpwuid returns storage that a later call may overwrite.
std::string account(uid_t uid)
{
    passwd const* entry = ::getpwuid(uid);
    return entry ? "the account \"" + std::string { entry->pw_name } + "\" (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

// A small install as the server ships it, private to the operator.
struct Install {
    // Declared before the folder, whose path is built from it.
    TempDir dir { "install-tree" };
    fs::path folder { dir.path / "palworld" };
    Install()
    {
        ward::testing::write_text(folder / "PalServer.sh", "#!/bin/sh\n");
        ward::testing::write_text(folder / "Pal/Binaries/Linux/PalServer-Linux-Shipping", "elf");
        ward::testing::write_text(folder / "Pal/Binaries/Linux/libsteam_api.so", "so");
        ward::testing::write_text(folder / "linux64/steamclient.so", "so");
        ward::testing::write_text(folder / "Engine/Binaries/ThirdParty/libfoo.so", "so");
        // Sets every mode explicitly, folders to 0755 and files to 0644, so the umask of whoever
        // runs the tests cannot leave something group-writable and cause a refusal the test did
        // not arrange. The install folder itself is among the entries.
        for (auto const& entry : fs::recursive_directory_iterator { dir.path })
            set_mode(entry.path(), entry.is_directory() ? 0755 : 0644);
    }
    std::expected<void, std::string> check(TreePurpose purpose, Platform const& platform = real_platform()) const
    {
        // Opened anew for each check and closed on return. O_PATH gives a handle that only names
        // the folder; the path is passed alongside for the wording of the refusal.
        ward::rt::UniqueFd fd { ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) };
        return check_install_tree(fd.get(), folder, purpose, platform);
    }
};

} // namespace

// Each kind of refusal in both commands' words: the path relative to the install, its owner or its mode. The
// remedy comes first, so a window that cuts a long sentence keeps it.
TEST(InstallTree, refuses_by_name_with_the_owner_or_the_mode)
{
    struct Row {
        std::string_view name;
        // Changing a file's owner needs root; without it the row is skipped instead of failing.
        bool needs_root;
        // Gets the install folder and spoils exactly one thing in it. An ASSERT inside returns
        // only from the function, so the checks afterwards still run.
        std::function<void(fs::path const&)> arrange;
        std::string remedy; // after `Hostwarden will not <action> "<install>": `, before `, then import again.`
        std::string why;    // the sentence after the remedy
    };
    std::string const library = "Pal/Binaries/Linux/libsteam_api.so";
    // Files and folders end differently: a file is itself run or loaded, while for a folder it is
    // the files in it.
    std::string const runs_file = ", and the server would run or load it as your account.";
    std::string const runs_folder = ", and the server would run or load its files as your account.";
    std::string const unchecked = "It is a symbolic link, so what the server would find there was never checked.";
    // The owner's words start in lower case but open a sentence here, so "uid 65534" becomes "Uid
    // 65534". The cast to unsigned char is required because toupper is undefined for negative
    // values.
    auto const capitalised = [](std::string text) {
        text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
        return text;
    };
    // The mode decides whom the sentence names. 0777 and 0666 have the write bit for others, so
    // every local account is named; 0775 has it only for the group, so the group's members are.
    // That group is the test's own effective one, since the test has just created the files.
    Row const rows[] {
        { "a foreign-owned library", true, [&](fs::path const& at) { ASSERT_EQ(::chown((at / library).c_str(), other_account, other_account), 0); },
          "give its file \"" + library + "\" to your account", capitalised(account(other_account)) + " owns it" + runs_file },
        { "a foreign-owned folder", true, [&](fs::path const& at) { ASSERT_EQ(::chown((at / "Engine").c_str(), other_account, other_account), 0); },
          "give its folder \"Engine\" to your account", capitalised(account(other_account)) + " owns it" + runs_folder },
        { "a writable linux64/", false, [](fs::path const& at) { set_mode(at / "linux64", 0777); }, "run chmod go-w on its folder \"linux64\"",
          "Every local account can change it (mode 0777)" + runs_folder },
        { "a 0666 .so", false, [](fs::path const& at) { set_mode(at / "linux64/steamclient.so", 0666); },
          "run chmod go-w on its file \"linux64/steamclient.so\"", "Every local account can change it (mode 0666)" + runs_file },
        { "a group-writable program", false, [](fs::path const& at) { set_mode(at / "PalServer.sh", 0775); }, "run chmod go-w on its file \"PalServer.sh\"",
          "The members of " + group_words(::getegid()) + " can change it (mode 0775)" + runs_file },
        { "a symlinked folder", false,
          [](fs::path const& at) {
              // The real folder is moved beside the install and linked back, so its contents stay
              // reachable and unchanged and the link alone is the reason for refusing.
              fs::rename(at / "Engine", at.parent_path() / "elsewhere");
              fs::create_directory_symlink(at.parent_path() / "elsewhere", at / "Engine");
          },
          "put the real folder or file in place of its \"Engine\"", unchecked },
        { "a symlinked library", false,
          [](fs::path const& at) {
              fs::remove(at / "linux64/steamclient.so");
              // The link's target does not matter and is not created: the entry is refused for
              // being a link, before anything is asked about what it points to.
              fs::create_symlink("/usr/lib/nothing.so", at / "linux64/steamclient.so");
          },
          "put the real folder or file in place of its \"linux64/steamclient.so\"", unchecked },
    };
    for (auto const& row : rows) {
        if (row.needs_root && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(row.name);
        // A fresh install for each row, so the damage from one row cannot cause the refusal of the
        // next.
        Install install;
        row.arrange(install.folder);
        // Both purposes look at the same tree. They must agree on the entry and the reason and
        // differ only in the opening and in the advice: a create also offers to pick another
        // folder.
        auto imported = install.check(TreePurpose::Import);
        auto created = install.check(TreePurpose::Create);
        ASSERT_FALSE(imported);
        ASSERT_FALSE(created);
        EXPECT_EQ(imported.error(), "Hostwarden will not import " + q(install.folder) + ": " + row.remedy + ", then import again. " + row.why);
        EXPECT_EQ(created.error(), "Hostwarden will not install into " + q(install.folder) + ": " + row.remedy + ", or pick another folder. " + row.why);
    }
}

// The files of the game's own data, this program's settings snapshots and its transient files are not what the
// server runs: they may be anything (the game's folders are judged, by the import tables). A name that only looks
// like them is walked.
TEST(InstallTree, leaves_out_saved_data_snapshots_and_transient_files_only)
{
    Install install;
    ward::testing::write_text(install.folder / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", "x");
    // Mode 0666 would be refused anywhere the walk goes, as would the link below, so passing shows
    // that this place is not walked at all.
    set_mode(install.folder / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", 0666);
    fs::create_symlink("/etc/passwd", install.folder / "Pal/Saved/link");
    ward::testing::write_text(install.folder / "config-backups/2026-01-01.ini", "x");
    set_mode(install.folder / "config-backups/2026-01-01.ini", 0666);
    // One name for each transient pattern, again with a mode that would be refused on an ordinary
    // file.
    for (auto const* name : { "linux64/steamclient.so.tmp.123.4", "PalServer.sh.bak.pending.77.1", "Pal/Binaries/Win64/.hostwarden-paldefender.json.tmp",
                              "Pal/Binaries/Win64/d3d9.dll.paldefender-stash.9.0" }) {
        ward::testing::write_text(install.folder / name, "x");
        set_mode(install.folder / name, 0666);
    }
    // This folder was created just now, after the constructor had set its modes, so it still has
    // whatever the umask left. Only the files in it are left out by name; the folder itself is
    // judged and needs a mode that passes.
    set_mode(install.folder / "Pal/Binaries/Win64", 0755);
    auto walked = install.check(TreePurpose::Import);
    EXPECT_TRUE(walked) << walked.error();

    struct Row {
        // The file to create; the other field is the entry that gets the bad mode and must be
        // named in the refusal. They differ only in the last row, where the folder is the bad
        // entry.
        std::string_view made;
        std::string_view named;
    };
    // Each row misses an exclusion narrowly: a longer folder name, another letter case,
    // config-backups below the top level, ".tmp" without its two numbers, and "1x", which is not a
    // number. The last row shows that the transient pattern applies to files only: a folder with
    // such a name is still walked.
    Row const lookalikes[] {
        { "Pal/SavedGames/x.so", "Pal/SavedGames/x.so" },
        { "pal/Saved/x.so", "pal/Saved/x.so" },
        { "Engine/config-backups/x.so", "Engine/config-backups/x.so" },
        { "linux64/steamclient.so.tmp", "linux64/steamclient.so.tmp" },
        { "linux64/steamclient.so.tmp.1x.2", "linux64/steamclient.so.tmp.1x.2" },
        { "linux64/mods.tmp.1.2/x.so", "linux64/mods.tmp.1.2" },
    };
    for (auto const& row : lookalikes) {
        SCOPED_TRACE(row.made);
        Install fresh;
        ward::testing::write_text(fresh.folder / row.made, "x");
        auto const bad = fresh.folder / row.named;
        // Widens just the entry under test, with the bits usual for its type.
        set_mode(bad, fs::is_directory(bad) ? 0777 : 0666);
        auto refused = fresh.check(TreePurpose::Import);
        ASSERT_FALSE(refused);
        // The word "file" or "folder" is part of the text searched for, so an entry reported as
        // the wrong type fails as well.
        EXPECT_TRUE(refused.error().find("its " + std::string { fs::is_directory(bad) ? "folder" : "file" } + " \"" + std::string { row.named } + "\"")
                    != std::string::npos)
            << refused.error();
    }
}

// Names are visited in byte order, so the first refusal is the same whatever order the file system lists them in;
// a folder is judged before what is in it.
TEST(InstallTree, names_the_first_entry_in_byte_order_and_a_folder_before_its_files)
{
    Install install;
    // Created in neither listing nor byte order. Upper-case letters come before lower-case ones in
    // bytes, so Z.so is visited before a.so and b.so, where a dictionary order would put it last.
    for (auto const* name : { "b.so", "a.so", "Z.so" }) {
        ward::testing::write_text(install.folder / "linux64" / name, "x");
        set_mode(install.folder / "linux64" / name, 0666);
    }
    auto refused = install.check(TreePurpose::Import);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().find("its file \"linux64/Z.so\"") != std::string::npos) << refused.error();

    // The three files are still at 0666, yet the folder is now the one named, because it is judged
    // before its contents. Without the write bit for others, its group is blamed.
    set_mode(install.folder / "linux64", 0775);
    refused = install.check(TreePurpose::Import);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().find("its folder \"linux64\", then import again. The members of") != std::string::npos) << refused.error();
    EXPECT_TRUE(refused.error().find("can change it (mode 0775)") != std::string::npos) << refused.error();
}

// On a file system that keeps no owners or modes there is nothing to judge (the operator is asked about such a
// drive elsewhere), but a link is still a link.
TEST(InstallTree, a_file_system_without_modes_judges_links_only)
{
    auto platform = real_platform();
    // Reports that the file system keeps no permissions, for every descriptor; everything else
    // stays as on the real platform.
    platform.supports_permissions = [](int) { return false; };
    Install install;
    set_mode(install.folder / "linux64", 0777);
    set_mode(install.folder / "linux64/steamclient.so", 0666);
    auto walked = install.check(TreePurpose::Import, platform);
    EXPECT_TRUE(walked) << walked.error();

    // The wide modes set above are still there, so the link is the only thing that can have turned
    // the pass into a refusal.
    fs::create_symlink("/usr/lib/nothing.so", install.folder / "linux64/libextra.so");
    auto refused = install.check(TreePurpose::Import, platform);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().find("in place of its \"linux64/libextra.so\", then import again. It is a symbolic link") != std::string::npos)
        << refused.error();
}

// A create into a folder that is not there has nothing to walk; one that is there is judged itself, then walked.
TEST(ExistingInstallFolder, is_judged_itself_and_then_walked)
{
    Install install;
    // The folder to be judged is given as a name below this open parent, and its full path is used
    // for the messages.
    ward::rt::UniqueFd parent { ::open(install.dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) };
    // Nothing exists under this name, and that is a success: there is no folder to judge yet.
    EXPECT_TRUE(check_existing_install_folder(parent.get(), "not-yet", install.dir.path / "not-yet"));
    auto fine = check_existing_install_folder(parent.get(), "palworld", install.folder);
    EXPECT_TRUE(fine) << fine.error();

    // The folder's own mode is refused in other words than an entry inside it: the advice is to
    // choose another folder, not to run chmod.
    set_mode(install.folder, 0777);
    auto open = check_existing_install_folder(parent.get(), "palworld", install.folder);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "Hostwarden will not install at or under " + q(install.folder)
                                + " because every local account can modify or replace the folder. Choose a folder private to your account.");
    // Puts the mode back, or the later checks would stop at the folder and never reach the walk.
    set_mode(install.folder, 0755);

    // Points at the very folder that passed a moment ago, so only the link itself can be the
    // reason.
    fs::create_directory_symlink(install.folder, install.dir.path / "linked");
    auto linked = check_existing_install_folder(parent.get(), "linked", install.dir.path / "linked");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Hostwarden will not install through the symbolic link at " + q(install.dir.path / "linked") + ". Pick a real folder.");

    // 0646 gives write access to others but not to the group, so the sentence names every local
    // account. The folder itself passes now, which shows that the walk follows and uses its own
    // wording for a create.
    set_mode(install.folder / "Engine/Binaries/ThirdParty/libfoo.so", 0646);
    auto inside = check_existing_install_folder(parent.get(), "palworld", install.folder);
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().starts_with("Hostwarden will not install into " + q(install.folder)
                                           + ": run chmod go-w on its file \"Engine/Binaries/ThirdParty/libfoo.so\", or pick another folder. Every local "
                                             "account can change it (mode 0646)"))
        << inside.error();
}

TEST(TransientFileName, matches_only_this_programs_temporaries)
{
    // The numbered patterns need a name in front and two numbers at the end, and 0 is a valid
    // number. The last name is accepted as a whole, although it ends in a bare ".tmp".
    for (auto const* name : { "a.tmp.1.2", "PalWorldSettings.ini.bak.pending.77.0", "d3d9.dll.paldefender-stash.5.12", ".hostwarden-paldefender.json.tmp" })
        EXPECT_TRUE(is_transient_file_name(name)) << name;
    // In order: nothing before ".tmp", one number only, an empty first number, an empty second
    // one, a letter in place of a number and no numbers at all. Then comes an ordinary library,
    // and last a ".json.tmp" name that is not the one known in full.
    for (auto const* name : { ".tmp.1.2", "a.tmp.1", "a.tmp..2", "a.tmp.1.", "a.tmp.x.2", "a.tmp", "libsteam_api.so", "x.json.tmp" })
        EXPECT_FALSE(is_transient_file_name(name)) << name;
}

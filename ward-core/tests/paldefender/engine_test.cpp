/*
 * Exercises install, uninstall and status of the plug-in against real files in a temporary folder.
 * A test plants a starting state below Win64, writes a small archive whose members hold short
 * known texts, runs the engine and compares the folder with a map from name to text. The Install
 * fixture carries the paths: run writes an archive and installs it in one step, while run_archive
 * installs the one already on disk, so a test can alter it in between. Refusals are compared as
 * full text, so new wording in the engine has to be matched here.
 */
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <ward/core/paldefender/engine.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include "paldefender/plugin_archive.h"

namespace ward::core::paldefender {
namespace {

namespace fs = std::filesystem;
using core::testing::Members;
using core::testing::patch_declared_size;
using core::testing::plugin_members;
using core::testing::write_plugin_archive;
using ward::testing::files_below;
using ward::testing::read_text;
using ward::testing::write_text;

// The members are initialised from top to bottom and the paths are built from dir, so dir has to
// stay first and server has to stay above win64. Nothing here creates the server folder or Win64;
// tests that expect a refused install to leave no Win64 depend on that.
struct Install {
    ward::testing::TempDir dir { "paldefender-engine" };
    fs::path archive = dir / "PalDefender_Windows.zip";
    fs::path server = dir / "server";
    fs::path win64 = win64_dir(server);

    // Writes the archive anew on each call, so a second call on the same object is a reinstall
    // with other contents. It would also overwrite a patched size, which is why tests that patch
    // the archive call run_archive instead.
    CoreErrorOr<InstallReport> run(Members const& members, PluginFileOps const& ops = real_plugin_file_ops())
    {
        write_plugin_archive(archive, members);
        return run_archive(ops);
    }
    CoreErrorOr<InstallReport> run_archive(PluginFileOps const& ops = real_plugin_file_ops())
    {
        // The descriptor is only lent to the engine: it stays open until the report has been built
        // and is closed when this method returns. The path goes along as text because refusals
        // about the archive begin with it.
        rt::UniqueFd fd { ::open(archive.c_str(), O_RDONLY | O_CLOEXEC) };
        return install_paldefender(fd.get(), archive.string(), server, ops);
    }
    // Every file below Win64 but the install record, by name.
    std::map<std::string, std::string> plugin_folder() const
    {
        auto files = files_below(win64);
        // Erasing a name that is not there does nothing, so this also serves a folder without a
        // record.
        files.erase(std::string(install_record_name));
        return files;
    }
};

// What a first install leaves, under the names the engine gives the files rather than those in the
// archive: a member D3D9.DLL or PalDefender/bin/d3d9.dll lands as d3d9.dll directly in Win64.
std::map<std::string, std::string> const fresh_install { { "PalDefender.dll", "new plugin" }, { "d3d9.dll", "new d3d9" } };

TEST(PaldefenderInstall, archives_are_searched_by_the_last_name_segment_and_refused_when_unsafe)
{
    struct Case {
        char const* what;
        Members members;
        // The member whose declared size is changed after the archive is written, and the new
        // size; without a value the archive stays as written.
        std::optional<std::pair<std::string, std::uint32_t>> declare;
        std::string refusal; // empty: installs
    };
    // The size case sits one byte over the boundary: 64 * 1024 * 1024 is 67108864 and the entry
    // declares 67108865. Its real content is the ten bytes of "new plugin", so the refusal can
    // come only from the declared number. In the ambiguous case the two DLLs lie in different
    // folders, which shows that the folder does not tell them apart.
    std::vector<Case> const cases {
        { "dlls in a subfolder", { { "docs/readme.txt", "hi" }, { "PalDefender/bin/d3d9.dll", "new d3d9" }, { "PalDefender/bin/PalDefender.dll", "new plugin" } }, {}, "" },
        { "capital letters", { { "D3D9.DLL", "new d3d9" }, { "PalDefender.dll", "new plugin" } }, {}, "" },
        { "two d3d9.dll", { { "a/d3d9.dll", "x" }, { "b/d3d9.dll", "y" }, { "PalDefender.dll", "z" } }, {},
          ": more than one entry named d3d9.dll (found b/d3d9.dll in addition to an earlier match); refusing an ambiguous archive" },
        { "parent folder", { { "../d3d9.dll", "x" }, { "PalDefender.dll", "z" } }, {}, ": ../d3d9.dll escapes the archive root; refusing to install" },
        { "no plugin dll", { { "d3d9.dll", "x" } }, {}, ": no entry named PalDefender.dll found; not a PalDefender_Windows.zip" },
        { "declared over the limit", plugin_members(), std::pair<std::string, std::uint32_t> { "PalDefender.dll", 67108865 },
          ": entry PalDefender.dll declares 67108865 bytes uncompressed, more than the 67108864 byte limit Hostwarden will extract; refusing to "
          "fill the volume holding this server's saves. Nothing was written." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Install install;
        write_plugin_archive(install.archive, c.members);
        if (c.declare)
            patch_declared_size(install.archive, c.declare->first, c.declare->second);
        // Not run, which would write the archive again and lose the patched size.
        auto report = install.run_archive();
        if (c.refusal.empty()) {
            ASSERT_TRUE(report) << report.error().text();
            // The report is compared in order, d3d9.dll first, although the map of the folder
            // below sorts PalDefender.dll first.
            EXPECT_EQ(report->installed, (std::vector<std::string> { "d3d9.dll", "PalDefender.dll" }));
            EXPECT_TRUE(report->replaced.empty());
            EXPECT_EQ(install.plugin_folder(), fresh_install);
        } else {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().text(), "invalid spec: " + install.archive.string() + c.refusal);
            // Win64 did not exist before, so its absence shows that a refused archive leaves not
            // even an empty folder behind.
            EXPECT_FALSE(fs::exists(install.win64));
        }
    }
}

// The engine writes only into the install: a link at the plug-in folder, at a folder above it or at a file it
// writes (dangling or not) is refused by name and nothing lands where it points.
TEST(PaldefenderInstall, a_link_at_its_target_is_refused_and_nothing_is_written_where_it_points)
{
    // The refused path is a function, not a text, because each row gets its own temporary folder
    // and the path is known only once that exists.
    struct Row {
        std::string_view name;
        std::function<void(Install const&, fs::path const& outside)> plant;
        std::function<fs::path(Install const&)> refused;
    };
    Row const rows[] {
        { "Win64 a link to a folder outside",
          [](Install const& at, fs::path const& outside) {
              // Only the parent is created, since the link itself has to take the place of Win64.
              fs::create_directories(at.win64.parent_path());
              fs::create_directory_symlink(outside, at.win64);
          },
          [](Install const& at) { return at.win64; } },
        { "Binaries a link to a folder outside",
          [](Install const& at, fs::path const& outside) {
              fs::create_directories(at.win64.parent_path().parent_path());
              // Win64 really exists behind the link, so a look at the last folder alone would find
              // an ordinary directory. The refusal has to come from examining the folders above
              // it, and it names the one that is the link.
              fs::create_directories(outside / "Win64");
              fs::create_directory_symlink(outside, at.win64.parent_path());
          },
          [](Install const& at) { return at.win64.parent_path(); } },
        { "a dangling link at d3d9.dll",
          [](Install const& at, fs::path const& outside) {
              fs::create_directories(at.win64);
              // The target does not exist. A check that follows links would report the name as
              // free, and creating the file through it would make d3d9.dll in the outside folder.
              fs::create_symlink(outside / "d3d9.dll", at.win64 / "d3d9.dll");
          },
          [](Install const& at) { return at.win64 / "d3d9.dll"; } },
        { "a link at PalDefender.dll to a file outside",
          [](Install const& at, fs::path const& outside) {
              fs::create_directories(at.win64);
              write_text(outside / "victim", "precious");
              fs::create_symlink(outside / "victim", at.win64 / "PalDefender.dll");
          },
          [](Install const& at) { return at.win64 / "PalDefender.dll"; } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Install install;
        auto const outside = install.dir / "outside";
        fs::create_directories(outside);
        row.plant(install, outside);
        // Taken after the planting, because one row puts its victim file outside itself. Comparing
        // names and texts then catches a new file there as well as an overwritten one.
        auto const before = files_below(outside);
        auto report = install.run(plugin_members());
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), "invalid spec: " + row.refused(install).string() + " is a junction or symlink; refusing to write PalDefender's files through it");
        EXPECT_EQ(files_below(outside), before);
    }
}

TEST(PaldefenderInstall, the_servers_own_d3d9_becomes_the_backup_that_an_uninstall_puts_back)
{
    Install install;
    write_text(install.win64 / "d3d9.dll", "server's own");
    auto report = install.run(plugin_members());
    ASSERT_TRUE(report) << report.error().text();
    // PalDefender.dll is installed too but not listed, because no file of that name was there to
    // replace.
    EXPECT_EQ(report->replaced, std::vector<std::string> { "d3d9.dll" });
    EXPECT_EQ(read_text(install.win64 / "d3d9.dll.pre-paldefender.bak"), "server's own");

    auto removed = uninstall_paldefender(install.server, false);
    ASSERT_TRUE(removed) << removed.error().text();
    // Reads the folder with files_below instead of plugin_folder, so the install record has to be
    // gone too, along with the plug-in and the backup's old name.
    EXPECT_EQ(files_below(install.win64), (std::map<std::string, std::string> { { "d3d9.dll", "server's own" } }));
}

TEST(PaldefenderInstall, a_reinstall_keeps_the_backups_and_leaves_no_stash)
{
    Install install;
    write_text(install.win64 / "d3d9.dll", "server d3d9");
    write_text(install.win64 / "PalDefender.dll", "server plugin");
    ASSERT_TRUE(install.run(plugin_members()));
    auto again = install.run({ { "d3d9.dll", "v2 d3d9" }, { "PalDefender.dll", "v2 plugin" } });
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->replaced, (std::vector<std::string> { "d3d9.dll", "PalDefender.dll" }));
    // Comparing the whole folder, not single files, is what would reveal a temporary copy left
    // over from the second install.
    EXPECT_EQ(install.plugin_folder(), (std::map<std::string, std::string> {
                                           { "PalDefender.dll", "v2 plugin" },
                                           { "PalDefender.dll.pre-paldefender.bak", "server plugin" },
                                           { "d3d9.dll", "v2 d3d9" },
                                           { "d3d9.dll.pre-paldefender.bak", "server d3d9" },
                                       }));
}

// The counterpart of the test above: the first install finds an empty place, so the files the
// second one replaces are the engine's own. Were they kept as backups, the uninstall would put
// "new d3d9" and "new plugin" back and the server would still load the plug-in.
TEST(PaldefenderInstall, a_reinstall_over_its_own_files_makes_no_backup_so_an_uninstall_leaves_no_plugin)
{
    Install install;
    ASSERT_TRUE(install.run(plugin_members()));
    auto again = install.run({ { "d3d9.dll", "v2 d3d9" }, { "PalDefender.dll", "v2 plugin" } });
    ASSERT_TRUE(again) << again.error().text();
    // A file counts as replaced even when no backup of it is kept.
    EXPECT_EQ(again->replaced, (std::vector<std::string> { "d3d9.dll", "PalDefender.dll" }));
    EXPECT_EQ(install.plugin_folder(), (std::map<std::string, std::string> { { "PalDefender.dll", "v2 plugin" }, { "d3d9.dll", "v2 d3d9" } }));

    auto removed = uninstall_paldefender(install.server, false);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(files_below(install.win64).empty());
}

TEST(PaldefenderInstall, dlls_put_there_by_hand_are_kept_as_backups)
{
    Install install;
    write_text(install.win64 / "d3d9.dll", "hand d3d9");
    // The record lists d3d9.dll, yet the file on disk did not come from an install. Being named in
    // the record is therefore not enough to let the engine drop a file without a backup.
    write_text(install.win64 / std::string(install_record_name), R"({"files":{"d3d9.dll":")" + std::string(64, '0') + "\"}}");
    ASSERT_TRUE(install.run(plugin_members()));
    EXPECT_EQ(read_text(install.win64 / "d3d9.dll.pre-paldefender.bak"), "hand d3d9");
}

TEST(PaldefenderInstall, content_longer_than_declared_rolls_every_file_back)
{
    Install install;
    write_text(install.win64 / "d3d9.dll", "server d3d9");
    write_plugin_archive(install.archive, plugin_members());
    // The content has ten bytes but declares four, so extraction gives up at the fifth, hence "at
    // least 5" in the message. The entry for d3d9.dll comes first and is sound, so the failure
    // strikes with work already done that has to be undone.
    patch_declared_size(install.archive, "PalDefender.dll", 4);
    auto const before = files_below(install.win64);

    auto report = install.run_archive();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "invalid spec: " + install.archive.string()
                                         + ": the entry for PalDefender.dll declared 4 bytes but decompressed to at least 5; refusing an archive whose "
                                           "sizes do not add up. Nothing was kept.");
    // Equality with the earlier state covers the restored d3d9.dll and also the absence of a
    // backup, a record or a partly written plug-in.
    EXPECT_EQ(files_below(install.win64), before);
}

TEST(PaldefenderInstall, a_rollback_that_cannot_rename_a_file_back_logs_it_and_goes_on)
{
    Install install;
    write_text(install.win64 / "d3d9.dll", "server d3d9");
    write_text(install.win64 / "PalDefender.dll", "server plugin");
    write_plugin_archive(install.archive, plugin_members());
    patch_declared_size(install.archive, "PalDefender.dll", 4);
    // Renames back out of the backup of PalDefender.dll fail; the one of d3d9.dll, later in the rollback, must still run.
    PluginFileOps ops { [](fs::path const& from, fs::path const& to) {
        // Tests only the source name. Moving PalDefender.dll aside has the backup as its
        // destination and still works, so the failure appears only on the way back.
        if (from.filename() == "PalDefender.dll.pre-paldefender.bak")
            return std::make_error_code(std::errc::permission_denied);
        return rt::rename_no_replace(from, to);
    } };
    // Set up before the install so that what the rollback logs is captured.
    rt::log::Capture log;
    ASSERT_FALSE(install.run_archive(ops));
    EXPECT_TRUE(log.mentions("could not restore the file this install moved aside; it must be renamed back by hand"));
    EXPECT_EQ(read_text(install.win64 / "d3d9.dll"), "server d3d9");
    // The server's plug-in survives under its backup name and its own name stays free, so the
    // rename the log asks for can be done by hand without overwriting anything.
    EXPECT_EQ(read_text(install.win64 / "PalDefender.dll.pre-paldefender.bak"), "server plugin");
    EXPECT_FALSE(fs::exists(install.win64 / "PalDefender.dll"));
}

TEST(PaldefenderUninstall, keeping_the_configuration_skips_its_folder)
{
    Install install;
    write_text(install.win64 / "PalDefender.dll", "x");
    write_text(install.win64 / "PalDefender" / "Config.json", "{}");
    // Both rounds work on the same folder, so the order matters: the first removes the DLL and
    // keeps the configuration, which leaves the second something to remove. With false first,
    // nothing would remain to be kept.
    for (bool keep : { true, false }) {
        SCOPED_TRACE(keep);
        auto report = uninstall_paldefender(install.server, keep);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->config_kept, keep);
        if (keep) {
            EXPECT_EQ(report->removed, std::vector<std::string> { "PalDefender.dll" });
            // Skipped holds two kinds of names: files that were not there, such as d3d9.dll, and
            // the folder that was kept on request.
            EXPECT_EQ(report->skipped, (std::vector<std::string> { "d3d9.dll", "d3d9_config.json", "PalDefender" }));
            EXPECT_TRUE(fs::exists(install.win64 / "PalDefender" / "Config.json"));
        } else {
            // The DLL already went in the first round, so only the folder is left to report.
            EXPECT_EQ(report->removed, std::vector<std::string> { "PalDefender" });
            EXPECT_FALSE(fs::exists(install.win64 / "PalDefender"));
        }
    }
}

TEST(PaldefenderStatus, reports_which_dlls_are_present)
{
    struct Case {
        std::vector<std::string> files;
        Status expected;
    };
    // Configuration alone does not decide the state: with one DLL absent the answer is Partial,
    // naming that DLL, whether or not the folder exists. In the first case not even Win64 exists.
    std::vector<Case> const cases {
        { {}, status::NotInstalled {} },
        { { "d3d9.dll", "PalDefender.dll" }, status::Installed { false } },
        { { "d3d9.dll", "PalDefender.dll", "PalDefender/Config.json" }, status::Installed { true } },
        { { "d3d9.dll" }, status::Partial { { "PalDefender.dll" } } },
        { { "PalDefender.dll", "PalDefender/Config.json" }, status::Partial { { "d3d9.dll" } } },
    };
    for (auto const& c : cases) {
        Install install;
        for (auto const& file : c.files)
            write_text(install.win64 / file, "x");
        auto got = paldefender_status_of(install.server);
        // Has to stop the test on a mismatch, because the std::get calls below take the expected
        // value to hold the same alternative and would throw otherwise.
        ASSERT_EQ(got.index(), c.expected.index());
        if (auto* installed = std::get_if<status::Installed>(&got)) {
            EXPECT_EQ(installed->has_config, std::get<status::Installed>(c.expected).has_config);
        }
        if (auto* partial = std::get_if<status::Partial>(&got)) {
            EXPECT_EQ(partial->missing, std::get<status::Partial>(c.expected).missing);
        }
    }
}

} // namespace
} // namespace ward::core::paldefender

// The folders that hold backups as the page reaches them: a backup root or instance folder that another account
// owns, that others can change, or that is a link is refused by backup_now, backups_list and backup_restore with a
// sentence that says how to fix it, and nothing is written.

#include "commands/instance_bench.h"

#include <iostream>
#include <sys/stat.h>
#include <ward/core/save/layout.h>
#include <ward/testing/files.h>
#include <ward/testing/second_account.h>

namespace hostwarden::commands::testing::backup_folder_tests {
namespace {

namespace fs = std::filesystem;
using ward::testing::write_text;

constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

void nothing_listens(InstanceBench& bench)
{
    bench.control->answers.info.set_default(
        ward::core::fail(ward::core::CoreError::api("connection refused").with_cause(ward::core::ErrorCause::ConnectionRefused)));
}

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every file below `folder` (a link not followed), by name.
std::vector<std::string> files_in(fs::path const& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto const& entry : fs::recursive_directory_iterator(folder, ec))
        if (!entry.is_directory(ec))
            found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

TEST(BackupFolder, a_folder_another_account_could_change_is_refused_by_every_backup_command_and_nothing_is_written)
{
    auto account = ward::testing::SecondAccount::make();
    struct Row {
        std::string_view name;
        bool needs_account;
        std::function<void(fs::path const& root, fs::path const& elsewhere)> arrange;
        std::string_view refused;   // The folder the refusal names, below the data folder.
        std::string_view says;
        bool restore_names_it { true }; // A planted archive behind a link resolves outside the backup folder.
        std::string_view opening { "Hostwarden will not keep backups in \"" };
    };
    Row const rows[] {
        { "an instance folder others can change", false,
          [](fs::path const& root, fs::path const&) {
              fs::create_directories(root / "alpha");
              ASSERT_EQ(::chmod((root / "alpha").c_str(), 0777), 0);
          },
          "backups/alpha", "every local account can change it (mode 0777). Run chmod go-w on it, or choose a folder private to your account." },
        { "an instance folder that is a link", false,
          [](fs::path const& root, fs::path const& elsewhere) {
              fs::create_directories(root);
              fs::create_directory_symlink(elsewhere, root / "alpha");
          },
          "backups/alpha", "it is a symbolic link. Choose a folder private to your account.", false },
        { "a backup root its group can change", false,
          [](fs::path const& root, fs::path const&) {
              fs::create_directories(root);
              ASSERT_EQ(::chmod(root.c_str(), 0770), 0);
          },
          "backups", "can change it (mode 0770). Run chmod go-w on it, or choose a folder private to your account." },
        { "an instance folder another account made first", true,
          [&account](fs::path const& root, fs::path const&) {
              fs::create_directories(root / "alpha");
              ASSERT_EQ(::chmod((root / "alpha").c_str(), 0755), 0);
              account->own(root / "alpha");
          },
          "backups/alpha", "owns it. Choose a folder private to your account." },
        // Its group could rename the backup root away and put a folder of its own in its place.
        { "a parent of the backup root its group can write", false,
          [](fs::path const& root, fs::path const&) {
              fs::create_directories(root / "alpha");
              ASSERT_EQ(::chmod(root.parent_path().c_str(), 0770), 0);
          },
          "", "can rename folders in it. Run chmod go-w or chmod +t on it.", true, "Hostwarden will not keep backups under \"" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_account && !account) {
            std::cout << "skipped without root: " << row.name << "\n";
            continue;
        }
        InstanceBench bench;
        nothing_listens(bench);
        auto spec = bench.add(bench.spec(1, "alpha"));
        write_text(ward::core::save::backup_save_games_root(spec.install_dir) / std::string { guid } / "Level.sav", "level");
        auto const root = bench.data / "backups";
        auto const elsewhere = bench.data / "elsewhere";
        fs::create_directories(elsewhere);
        row.arrange(root, elsewhere);
        auto const mode_before = mode_of(bench.data / row.refused);
        // A forged archive planted in the folder: a restore must not read it.
        auto const planted = root / "alpha" / "alpha_20260101T000000Z.zip";
        write_text(planted, "PK forged");
        auto const elsewhere_before = files_in(elsewhere);
        auto const folder_before = files_in(root / "alpha");

        fs::path refused_folder = bench.data / row.refused;
        if (row.refused.empty())
            refused_folder = refused_folder.parent_path(); // The data folder itself, without a trailing separator.
        auto const expected = fmt::format("/{}\"", refused_folder.filename().string()); // Shown shortened, ending in its name.
        for (auto const& [command, args] : std::initializer_list<std::pair<std::string_view, nlohmann::json>> {
                 { "backup_now", id_args(spec) },
                 { "backups_list", id_args(spec) },
                 { "backup_restore", { { "id", spec.id.text() }, { "zipPath", planted.string() } } },
             }) {
            SCOPED_TRACE(command);
            auto const text = bench.failure(std::string { command }, args);
            if (command == "backup_restore" && !row.restore_names_it)
                continue;
            EXPECT_NE(text.find(row.opening), std::string::npos) << text;
            EXPECT_NE(text.find(expected), std::string::npos) << text;
            EXPECT_NE(text.find(row.says), std::string::npos) << text;
        }
        EXPECT_EQ(files_in(elsewhere), elsewhere_before) << "nothing was written through the link";
        EXPECT_EQ(files_in(root / "alpha"), folder_before) << "no archive was written beside the planted one";
        EXPECT_EQ(mode_of(bench.data / row.refused), mode_before) << "the folder is left as it was";
        EXPECT_TRUE(fs::exists(ward::core::save::backup_save_games_root(spec.install_dir) / std::string { guid } / "Level.sav")) << "the world was not touched";
    }
}

} // namespace
} // namespace hostwarden::commands::testing::backup_folder_tests

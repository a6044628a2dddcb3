/*
 * Checks how a path is revealed in the file manager and how the folders involved are worked out.
 * The reveal tests build a real directory tree in a temporary folder and pass reveal_blocking a
 * list of allowed roots and a fake file manager, then read back which calls reached the fake and
 * which error text came out. One test takes the same route through the path_reveal coroutine. The
 * remaining tests need no fixture: they cover the data, log and backup paths, the comparison of
 * two folders and the lookup of system programs.
 */
#include <gtest/gtest.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/folders/folder_commands.h>
#include <hostwarden/folders/path_reveal.h>

#include <ward/testing/temp_dir.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

using namespace hostwarden::folders;
using ward::testing::TempDir;

namespace {

// Notes which of the two operations was asked for and with which path, in call order, and always
// succeeds. An empty list therefore proves that a refused path never got as far as the file
// manager.
struct RecordingFileManager final : FileManager {
    std::vector<std::pair<std::string, std::filesystem::path>> calls;
    ward::rt::ErrorOr<void> open_folder(std::filesystem::path const& folder) override
    {
        calls.emplace_back("open", folder);
        return {};
    }
    ward::rt::ErrorOr<void> show_item(std::filesystem::path const& file) override
    {
        calls.emplace_back("show", file);
        return {};
    }
};

// Lays out one allowed data folder, one allowed install and one folder outside both. The temporary
// directory is declared first because the paths after it are built from it.
struct RevealFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path data = dir.path / "data";
    std::filesystem::path install = dir.path / "servers" / "one";
    std::filesystem::path outside = dir.path / "elsewhere";
    RecordingFileManager files;

    void SetUp() override
    {
        std::filesystem::create_directories(data / "logs");
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(outside);
        std::ofstream(data / "logs" / "crash.log") << "x";
        std::ofstream(outside / "secret.txt") << "x";
    }

    // The middle root is never created. It stands before the install so that the tests also show
    // that a root missing from the disk does not stop the later ones from being honoured.
    std::vector<std::filesystem::path> roots() const { return { data, dir.path / "deleted-install", install }; }
};

} // namespace

TEST_F(RevealFixture, opens_folders_and_shows_files_inside_the_allowed_roots)
{
    ASSERT_TRUE(reveal_blocking((data / "logs").string(), roots(), files));
    ASSERT_TRUE(reveal_blocking((data / "logs" / "crash.log").string(), roots(), files));
    ASSERT_TRUE(reveal_blocking(install.string(), roots(), files));
    // Has to hold before the calls are indexed below.
    ASSERT_EQ(files.calls.size(), 3u);
    EXPECT_EQ(files.calls[0], (std::pair<std::string, std::filesystem::path> { "open", data / "logs" }));
    EXPECT_EQ(files.calls[1], (std::pair<std::string, std::filesystem::path> { "show", data / "logs" / "crash.log" }));
    EXPECT_EQ(files.calls[2], (std::pair<std::string, std::filesystem::path> { "open", install }));
}

TEST_F(RevealFixture, refuses_paths_outside_even_through_dot_dot_or_a_link)
{
    // The link lies inside the data folder by its text but leads out of it, so the path must be
    // resolved before it is compared.
    std::filesystem::create_directory_symlink(outside, data / "link");
    // Its name begins with the whole name of the data folder; a plain string prefix test would
    // wrongly accept it, a comparison by path components does not.
    std::filesystem::create_directories(dir.path / "data-sibling");
    for (auto const& path : { outside / "secret.txt", data / ".." / "elsewhere", data / "link" / "secret.txt", dir.path / "data-sibling" }) {
        auto revealed = reveal_blocking(path.string(), roots(), files);
        ASSERT_FALSE(revealed) << path;
        // The two adjacent literals join to ".../", so the message shows only the last component:
        // "link/secret.txt" is reported as ".../secret.txt".
        EXPECT_EQ(revealed.error(), "path_reveal failed: ..." "/" + path.filename().string()
                      + " is outside Hostwarden's data folder and every managed install directory") << path;
    }
    EXPECT_TRUE(files.calls.empty());
}

TEST_F(RevealFixture, a_missing_path_does_not_exist_with_its_name_shortened)
{
    auto revealed = reveal_blocking((data / "nope.txt").string(), roots(), files);
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error(), "path_reveal failed: .../nope.txt does not exist");
    // An empty path has no name to shorten, which is why two spaces stand in the expected text.
    EXPECT_EQ(reveal_blocking("", roots(), files).error(), "path_reveal failed:  does not exist");
    EXPECT_TRUE(files.calls.empty());
}

TEST_F(RevealFixture, file_manager_failure_is_the_command_failure)
{
    struct Failing final : FileManager {
        ward::rt::ErrorOr<void> open_folder(std::filesystem::path const&) override
        {
            return std::unexpected(ward::rt::Error::with_message("could not start /usr/bin/xdg-open: No such file or directory"));
        }
        ward::rt::ErrorOr<void> show_item(std::filesystem::path const& file) override { return open_folder(file); }
    } failing;
    // The shortening also applies to paths inside the file manager's own message:
    // /usr/bin/xdg-open becomes .../xdg-open.
    EXPECT_EQ(reveal_blocking(data.string(), roots(), failing).error(),
              "path_reveal failed: could not start .../xdg-open: No such file or directory");
}

TEST_F(RevealFixture, path_reveal_runs_the_work_on_the_blocking_pool)
{
    boost::asio::io_context context;
    // Shared ownership keeps the file manager alive while the coroutine's work uses it.
    auto shared = std::make_shared<RecordingFileManager>();
    auto result = boost::asio::co_spawn(context, path_reveal(data.string(), roots(), shared), boost::asio::use_future);
    // Nothing happens before the context runs. run() returns once the coroutine is finished, so
    // get() finds its result ready; in the opposite order it would block for ever.
    context.run();
    EXPECT_TRUE(result.get());
    ASSERT_EQ(shared->calls.size(), 1u);
}

TEST(FolderCommands, paths_are_answered_without_touching_the_disk)
{
    EXPECT_EQ(data_folder_path("/home/o/.local/share/com.hostwarden.app"), "/home/o/.local/share/com.hostwarden.app");
    EXPECT_EQ(logs_dir("/nonexistent/data"), "/nonexistent/data/logs");
    // Asking for the log folder must not create it.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/data/logs"));

    ward::core::InstanceSpec a;
    a.install_dir = "/srv/a";
    ward::core::InstanceSpec b;
    b.install_dir = "/srv/b";
    // The data folder comes first, then the install folders in the order of the instances.
    EXPECT_EQ(reveal_roots("/d", { a, b }), (std::vector<std::filesystem::path> { "/d", "/srv/a", "/srv/b" }));
}

TEST(BackupRoot, effective_root_and_folder_comparison)
{
    hostwarden::appsettings::AppSettings settings;
    EXPECT_EQ(effective_backup_root(settings, "/d"), "/d/backups");
    settings.backup_root = "relative/x";
    // A configured root is taken as it is, without being joined to the data folder; the default
    // "backups" below the data folder applies only when none is set.
    EXPECT_EQ(effective_backup_root(settings, "/d"), "relative/x");

    // The comparison works on the text of the paths: doubled and trailing slashes and "." make no
    // difference, while letter case and a missing leading slash do. ".." is not folded away,
    // because with a link at /srv/a the path /srv/a/../backups could lead somewhere else.
    EXPECT_TRUE(same_folder("/srv/backups", "/srv//backups/"));
    EXPECT_TRUE(same_folder("/srv/./backups", "/srv/backups"));
    EXPECT_FALSE(same_folder("/srv/Backups", "/srv/backups"));
    EXPECT_FALSE(same_folder("/srv/backups", "srv/backups"));
    EXPECT_FALSE(same_folder("/srv/a/../backups", "/srv/backups"));
}

TEST(SystemProgramPath, finds_programs_by_absolute_path_only)
{
    auto sh = system_program_path("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
    // An unknown program gives an empty result rather than the bare name, which would leave the
    // search to whoever starts it.
    EXPECT_FALSE(system_program_path("no-such-program-hostwarden"));
}

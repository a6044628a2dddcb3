// The real program keeps its data folder to its operator: started under the usual umask on a data folder that
// others can read, it narrows the folder, says so once in its log, and every file and folder it makes there is
// private, its databases' -wal and -shm files included.

#include "shell/headless_program.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <ward/testing/temp_dir.h>

namespace private_files_test {

namespace fs = std::filesystem;
using headless_program::answered_ok;
using headless_program::call;
using headless_program::Headless;

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Every entry under `root` whose mode is not 0700 for a folder or 0600 for a file, as "<path> <mode>" lines.
std::vector<std::string> open_entries(fs::path const& root)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator { root, error }; !error && it != fs::recursive_directory_iterator {}; it.increment(error)) {
        auto const mode = mode_of(it->path());
        bool const folder = S_ISDIR(mode);
        if ((mode & 07777) != (folder ? 0700u : 0600u) || !(folder || S_ISREG(mode)))
            found.push_back(fmt::format("{} {:o}", fs::relative(it->path(), root).string(), mode));
    }
    return found;
}

std::string read_text(fs::path const& path)
{
    std::ostringstream text;
    text << std::ifstream { path, std::ios::binary }.rdbuf();
    return text.str();
}

TEST(PrivateFiles, a_data_folder_open_to_others_is_narrowed_and_everything_made_in_it_is_private)
{
    ward::testing::TempDir home { "hw-private-files" };
    auto const data = home.path / "com.hostwarden.app";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);

    // The program inherits the umask most sessions hand down, which leaves new files readable to all.
    auto const previous_umask = ::umask(022);
    Headless program { home.path };
    ::umask(previous_umask);

    auto const session = headless_program::open_session(program);
    ASSERT_TRUE(session) << "no session; standard error: " << program.errors();
    auto const& [port, token] = *session;
    // A call is answered once both databases are open; this one also writes app.json.
    auto const accepted = call(port, token, "eula_accept", "{}");
    ASSERT_TRUE(answered_ok(accepted)) << accepted;
    auto const metrics = call(port, token, "metrics_query_range", R"({"id":"0190a6e2-7c3d-7b1e-8f00-0000000ea101","fromMs":0,"maxPoints":10})");
    ASSERT_TRUE(answered_ok(metrics)) << metrics;
    // An import in place stores the instance's profile; the install is the operator's, outside the data folder.
    auto const install = home.path / "imports" / "palworld";
    fs::create_directories(install);
    std::ofstream { install / "PalServer.sh" } << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((install / "PalServer.sh").c_str(), 0755), 0);
    std::ofstream { install / "DefaultPalWorldSettings.ini" } << "[/Script/Pal.PalGameWorldSettings]\n"
                                                                 "OptionSettings=(ServerName=\"Default\",AdminPassword=\"\",PublicPort=8211,"
                                                                 "RESTAPIEnabled=False,RESTAPIPort=8212)\n";
    auto const imported = call(port, token, "instance_import", fmt::format(R"({{"req":{{"path":"{}","name":null}}}})", install.string()));
    ASSERT_TRUE(answered_ok(imported)) << imported << program.errors();
    std::size_t profiles = 0;
    for (auto const& entry : fs::directory_iterator { data / "instances" })
        profiles += entry.path().extension() == ".json";
    EXPECT_EQ(profiles, 1u);

    // While it runs, with the write-ahead logs of both databases open.
    for (char const* made : { "app.json", "metrics.db", "metrics.db-wal", "metrics.db-shm", "bans.db", "bans.db-wal", "bans.db-shm",
                              "logs/hostwarden.log", "reporter/install_id", "webview/port" })
        EXPECT_TRUE(fs::exists(data / made)) << made;
    EXPECT_EQ(mode_of(data) & 07777, 0700u);
    EXPECT_EQ(open_entries(data), std::vector<std::string> {});

    EXPECT_EQ(program.stop(), 0) << program.errors();
    EXPECT_EQ(mode_of(data) & 07777, 0700u);
    EXPECT_EQ(open_entries(data), std::vector<std::string> {});

    auto const log = read_text(data / "logs" / "hostwarden.log");
    auto const line = fmt::format("the data folder was open to other accounts and is now private to this one path={} previous_mode=0755 mode=0700",
                                  data.string());
    auto const first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "told once";
}

TEST(PrivateFiles, a_data_folder_the_program_makes_is_private_from_the_start_and_nothing_is_narrowed)
{
    ward::testing::TempDir home { "hw-private-new" };
    auto const data = home.path / "com.hostwarden.app";
    auto const previous_umask = ::umask(022);
    Headless program { home.path };
    ::umask(previous_umask);
    auto const session = headless_program::open_session(program);
    ASSERT_TRUE(session) << "no session; standard error: " << program.errors();
    auto const& [port, token] = *session;
    auto const accepted = call(port, token, "eula_accept", "{}");
    ASSERT_TRUE(answered_ok(accepted)) << accepted;
    EXPECT_EQ(program.stop(), 0) << program.errors();

    EXPECT_EQ(mode_of(data) & 07777, 0700u);
    EXPECT_EQ(open_entries(data), std::vector<std::string> {});
    auto const log = read_text(data / "logs" / "hostwarden.log");
    EXPECT_EQ(log.find("the data folder was open to other accounts"), std::string::npos) << log;
}

} // namespace private_files_test

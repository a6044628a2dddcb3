// The real program imports an install while a server of another install runs in a mount namespace of its own (a
// container, a service with a private /tmp) whose image path names a folder this namespace does not have; it still
// refuses while such a server runs this very install's binary, mounted at another folder.

#include "shell/headless_program.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <ward/testing/server_named_process.h>
#include <ward/testing/temp_dir.h>

namespace import_beside_other_servers_test {

namespace fs = std::filesystem;
using headless_program::answered_ok;
using headless_program::call;
using headless_program::Headless;

constexpr char const* shipping = "Pal/Binaries/Linux/PalServer-Linux-Shipping";

// An install as the game leaves it: its launcher, default settings and the shipping binary.
void make_install(fs::path const& install)
{
    fs::create_directories(install);
    std::ofstream { install / "PalServer.sh" } << "#!/bin/sh\n";
    fs::permissions(install / "PalServer.sh", fs::perms::owner_all);
    std::ofstream { install / "DefaultPalWorldSettings.ini" } << "[/Script/Pal.PalGameWorldSettings]\n"
                                                                 "OptionSettings=(ServerName=\"Default\",AdminPassword=\"\",PublicPort=8211,"
                                                                 "RESTAPIEnabled=False,RESTAPIPort=8212)\n";
    ward::testing::place_server_named_sleep(install / shipping);
}

TEST(ImportBesideOtherServers, a_server_in_a_mount_namespace_of_its_own_blocks_the_import_only_when_it_runs_this_install)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, for a mount namespace";
    ward::testing::TempDir home { "hw-import-beside" };
    Headless program { home.path };
    auto const session = headless_program::open_session(program);
    ASSERT_TRUE(session) << "no session; standard error: " << program.errors();
    auto const& [port, token] = *session;
    auto const accepted = call(port, token, "eula_accept", "{}");
    ASSERT_TRUE(answered_ok(accepted)) << accepted;

    ward::testing::TempDir foreign { "foreign-install" };
    ward::testing::place_server_named_sleep(foreign.path / "PalServer-Linux-Shipping");
    ward::testing::TempDir mounted_here { "mounted-here" };
    struct Case {
        char const* name;
        bool mounts_this_install;
        bool refused;
    };
    int made = 0;
    for (auto const& c : std::vector<Case> {
             { "another install's server, in a folder only its namespace has", false, false },
             { "this install's server, mounted at another folder", true, true },
         }) {
        auto const install = home.path / "imports" / fmt::format("palworld-{}", ++made);
        make_install(install);
        auto const image = c.mounts_this_install ? mounted_here.path / shipping : mounted_here.path / "PalServer-Linux-Shipping";
        ward::testing::ServerNamedProcess server { image, ward::testing::BindMount { c.mounts_this_install ? install : foreign.path, mounted_here.path } };
        ASSERT_EQ(server.failure(), "") << c.name;

        auto const imported = call(port, token, "instance_import", fmt::format(R"({{"req":{{"path":"{}","name":null}}}})", install.string()));
        if (!c.refused) {
            EXPECT_TRUE(answered_ok(imported)) << c.name << ": " << imported << program.errors();
            continue;
        }
        EXPECT_FALSE(answered_ok(imported)) << c.name << ": " << imported;
        // NB: the answer shortens the path of the install to its last components.
        EXPECT_NE(imported.find(fmt::format("import refused: PalServer process {} is already running from ", server.pid())), std::string::npos) << c.name << ": " << imported;
        EXPECT_NE(imported.find(fmt::format("{}. Stop it before importing this install; nothing was changed.", install.filename().string())), std::string::npos)
            << c.name << ": " << imported;
    }
    EXPECT_EQ(program.stop(), 0) << program.errors();
}

} // namespace import_beside_other_servers_test

// The operator's update against a SteamCMD that does not answer: the fake SteamCMD through the real SteamCMD
// operations, silent until it is killed.

#include "actor/fake_steamcmd.h"
#include "commands/instance_update_bench.h"

#include <dirent.h>
#include <unistd.h>

namespace instance_update_integration_test {

using namespace hostwarden::commands;
using namespace hostwarden::commands::testing;

/// The processes running the program at `program`, read from /proc.
std::vector<pid_t> processes_running(fs::path const& program)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator { "/proc", error }) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_error;
        auto const exe = fs::read_symlink(entry.path() / "exe", link_error);
        if (!link_error && exe == program)
            found.push_back(std::stoi(name));
    }
    return found;
}

TEST(InstanceUpdate, a_silent_steam_is_refused_at_the_limit_stopped_and_the_next_update_works)
{
    ward::testing::TempDir steam_home { "silent-steamcmd" };
    auto const steamcmd_dir = fs::weakly_canonical(steam_home.path) / "steamcmd";
    // Silent until it is killed: any answer at all is the limit's, since SteamCMD never gives one.
    auto steam = ward::instance::testing::fake_steamcmd(steamcmd_dir, "silent=1\n");
    auto policy = command_policy();
    policy.remote_answer_limit = 3s;
    UpdateCommandBench bench { steam, policy };
    auto spec = bench.add("alpha", ward::instance::InstanceState::stopped());

    auto refused = bench.call("instance_update", { { "id", spec.id.text() } });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(nlohmann::json::parse(refused.json),
        "Update refused: Steam did not answer within 3s. It is busy with another server's download or update — try again shortly. Nothing has "
        "been changed.");
    EXPECT_EQ(processes_running(steamcmd_dir / "linux32" / "steamcmd"), std::vector<pid_t> {}) << "no SteamCMD is left running";
    EXPECT_EQ(bench.manager->instance_state(spec.id), ward::instance::InstanceState::stopped());

    // The next update, through the same SteamCMD operations (and so the same run lock), while the first bench is
    // still there: SteamCMD answers now, so its wait gets the shared budget rather than the limit under test.
    ward::instance::testing::write_fake_steamcmd_settings(steamcmd_dir, "public_buildid=100\n");
    UpdateCommandBench answering { steam };
    auto next = answering.add("alpha", ward::instance::InstanceState::stopped());
    auto dispatched = answering.call("instance_update", { { "id", next.id.text() } });
    ASSERT_TRUE(dispatched.ok) << dispatched.json;
    EXPECT_EQ(dispatched.json, "true") << "the run lock was given back: the next update goes ahead";
}

} // namespace instance_update_integration_test

/*
 * Drives `instance_install` through a command bench with a fake Steam and checks the refusals
 * first, then one accepted call. The order matters: the Steam call record accumulates, so the
 * check that no install was sent has to come before the call that sends one. Disk space, world
 * ownership and the PalDefender mark are set up one at a time, so each refusal has a single cause.
 */
#include "commands/instance_command_bench.h"

#include <fmt/format.h>
#include <ward/testing/eventually.h>

namespace instance_install_test {

using hostwarden::commands::testing::gib;
using hostwarden::commands::testing::InstanceCommandBench;
using ward::instance::InstanceState;
using ward::testing::SteamOp;

bool installs_sent(InstanceCommandBench& bench)
{
    for (auto const& call : bench.steam->calls())
        if (call.op == SteamOp::InstallOrUpdate)
            return true;
    return false;
}

// The retry of a first install: refused unprefixed on a nearly full disk, refused through the routing while a
// world operation owns the folder or the id is unknown; otherwise Install reaches the actor.
TEST(InstanceInstall, refusals_send_nothing_and_a_retry_reaches_the_actor)
{
    InstanceCommandBench bench;
    auto const install_dir = bench.roots / "alpha";
    auto const id = bench.add_existing("alpha", { .game = 9000, .query = 9001, .rest = 9002 }, install_dir, InstanceState::not_installed());
    auto const unknown = ward::core::InstanceId::mint();

    // One byte under the 15 GiB limit is refused, though rounding to one decimal shows it as 15.0
    // GB on both sides of the sentence.
    bench.free = 15 * gib - 1;
    EXPECT_EQ(bench.failure("instance_install", { { "id", id.text() } }),
              "Not enough free disk space to install here: 15.0 GB free, but a Palworld dedicated server needs roughly 15.0 GB for the download and "
              "its own working files. Free up space, or choose a different install root.");
    EXPECT_EQ(bench.measured_folders(), std::vector { install_dir }) << "the instance's own folder is measured";
    // Ample space again, or the disk refusal could hide the ones tested next.
    bench.free = 100 * gib;

    EXPECT_EQ(bench.failure("instance_install", { { "id", unknown.text() } }),
              fmt::format("instance_install failed: invalid spec: unknown instance {}", unknown.text()));
    {
        // The claim lives until the end of this block; held longer, it would also refuse the final
        // install.
        auto owned = ward::instance::WorldOpGuard::claim(bench.world_ops, id);
        ASSERT_TRUE(owned);
        EXPECT_EQ(bench.failure("instance_install", { { "id", id.text() } }),
                  "instance_install failed: invalid spec: refusing to Install alpha: a restore, migration, WorldOption repair or backup owns this "
                  "instance's install directory right now");
    }
    {
        auto busy = bench.app->paldefender_busy->try_mark(id);
        ASSERT_TRUE(busy);
        EXPECT_EQ(bench.failure("instance_install", { { "id", id.text() } }),
                  "instance_install failed: a PalDefender install or uninstall is running against this instance; try again once it finishes");
    }
    EXPECT_TRUE(bench.failure("instance_install", { { "id", "not-an-id" } }).starts_with("parse instance id failed: "));
    EXPECT_FALSE(installs_sent(bench));

    EXPECT_EQ(bench.value("instance_install", { { "id", id.text() } }), nullptr);
    // The command answers before the actor's Steam call is certain to have been made, so the test
    // waits for it within a budget.
    EXPECT_TRUE(bench.steam->wait_for_call(SteamOp::InstallOrUpdate, ward::testing::eventually_budget)) << "Install reached the actor";
}

} // namespace instance_install_test

#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/occupants.h>
#include <ward/rt/log.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

TEST(RealOccupantRecheck, a_server_still_holding_the_port_with_a_world_open_refuses_until_it_is_gone)
{
    testing::RealBench bench;
    // The orphan itself is gone; a server of this install still answers the instance's REST port.
    auto holder = bench.launch_stranger();
    auto port = bench.install.wait_for_rest_port("stranger");
    ASSERT_TRUE(port);
    bench.use_rest_port(*port);
    bench.actor->orphan = OrphanRecord { .pid = 4321, .still_running = [] { return false; } };
    bench.actor->port_recheck_needed = true;
    bench.actor->install_permit = bench.actor->install_permits->try_acquire();
    {
        rt::log::Capture capture;
        EXPECT_FALSE(bench.run(recheck_occupants(*bench.actor)));
        auto events = capture.events_for("ward_core::actor::machine::reap");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, rt::log::Level::Error);
        EXPECT_EQ(events[0].field("world_guid").size(), 32u) << "the world the holder has open";
        EXPECT_TRUE(bench.actor->orphan);
        EXPECT_EQ(bench.handle->install_permits->available(), 0u);
    }
    ::kill(-holder, SIGKILL);
    ASSERT_TRUE(testing::gone_within(holder));
    EXPECT_TRUE(bench.run(recheck_occupants(*bench.actor))) << "a refused connection proves nothing answers any more";
    EXPECT_FALSE(bench.actor->orphan);
    EXPECT_FALSE(bench.actor->port_recheck_needed);
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
}

} // namespace
} // namespace ward::instance

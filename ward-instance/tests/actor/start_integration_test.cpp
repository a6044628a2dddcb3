#include "actor/real_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/actor/start.h>
#include <ward/instance/actor/stop.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_steam_ops.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

TEST(RealStart, the_start_path_launches_records_and_runs_the_server_and_a_stop_takes_it_down_again)
{
    testing::RealBench bench;
    bench.settle_ports_for_start();
    auto steam = std::make_shared<ward::testing::FakeSteamOps>();
    steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 58000 } });
    bench.actor->steam = steam;

    rt::log::Capture capture;
    EXPECT_TRUE(bench.run(start_server(*bench.actor, false)));
    ASSERT_EQ(bench.actor->current_state(), InstanceState::running()) << bench.actor->current_state().text();
    ASSERT_TRUE(bench.actor->live_process);
    auto const pid = bench.actor->live_process->pid();
    EXPECT_EQ(bench.handle->pid(), pid);
    EXPECT_TRUE(capture.mentions("launching server process"));

    auto record = core::load_runtime_record(bench.data.path, bench.actor->spec.id);
    ASSERT_TRUE(record) << "the reattach record is on disk";
    EXPECT_EQ(record->pid, pid);
    auto created = proc::process_creation_time(pid);
    ASSERT_EQ(created.kind, proc::CreationTime::Kind::Created);
    EXPECT_EQ(record->process_start_time, created.value) << "the identity a later launch proves";
    EXPECT_EQ(record->boot_id, proc::current_boot_id());
    auto cmdline = ward::testing::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find("-port=0 -players=16 -queryport=0 -logformat=json"), std::string::npos) << cmdline;

    auto stopped = bench.run(graceful_stop(*bench.actor, true, true));
    EXPECT_NE(stopped, StopResult::StillRunning);
    EXPECT_EQ(bench.actor->current_state(), InstanceState::stopped());
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(pid)));
    EXPECT_FALSE(core::load_runtime_record(bench.data.path, bench.actor->spec.id)) << "a finished stop deletes the record";
}

} // namespace
} // namespace ward::instance

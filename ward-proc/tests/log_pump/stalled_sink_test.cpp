/*
 * Runs a real child process through the log pumps while writes to its log are held. The child
 * prints more than the pump budget can hold, so lines must be dropped, and its exit is awaited
 * before the disk is released. The log is then read back and its lines and gap notices are added
 * up against the number printed.
 */
#include "log_pump/line_hand_over.h"
#include "support/faulty_log_files.h"
#include "support/process_support.h"
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sstream>
#include <ward/proc/child_exit.h>
#include <ward/proc/gated_spawn.h>
#include <ward/proc/log_pump/log_pump.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;

TEST(StalledSink, a_stalled_disk_drops_lines_without_stalling_the_child_and_accounts_for_every_one)
{
    // About 12 bytes a line: twice what the pump holds in flight, in text alone.
    constexpr PumpBudgetSettings budget { .total = std::size_t { 16 } << 20, .floor = std::size_t { 4 } << 20 };
    // Twice 16 MiB is 33554432 bytes, which at 12 a line gives 2796202 lines.
    constexpr int lines = static_cast<int>(2 * budget.total / 12);
    ward::testing::TempDir dir { "stall" };
    auto files = std::make_shared<testing::FaultyLogFiles>();
    files->stall_writes = true;
    // The cap of 1 GiB rules out a rotation, so server.log alone holds everything to be counted.
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 1 << 30, .keep = 2 }, files);
    ASSERT_TRUE(sink);

    SpawnRequest request { .program = testing::helper(), .args = { "print", std::to_string(lines), "line", "exit", "0" }, .working_dir = "/",
        .environment = {}, .lifetime = JobLifetime::KillOnClose, .cgroup = CgroupUse::Off };
    auto child = spawn_gated(std::move(request));
    ASSERT_TRUE(child);

    // The child stays held until resume, so the pumps are already reading its pipes when it prints
    // its first line.
    LogPumps pumps { std::make_shared<PumpBudget>(budget) };
    auto ended = std::make_shared<rt::LatestSender<bool>>(false);
    auto ended_rx = ended->subscribe();
    pumps.start(child->take_stdout(), child->take_stderr(), nullptr, std::move(*sink), ended);
    ASSERT_TRUE(child->resume());

    // The child finishes although the disk does not move: the readers never wait on the log.
    auto status = reap_child_blocking(child->pid());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(ended_rx.current());
    files->release_stall();
    ASSERT_TRUE(ward::testing::eventually([&] { return ended_rx.current(); }));

    std::istringstream log { ward::testing::read_text(dir.path / "server.log") };
    std::string line;
    std::uint64_t accounted = 0;
    int notices = 0;
    while (std::getline(log, line)) {
        // A notice has to weigh as many lines as it stands for: two plain lines and a notice for
        // five make seven.
        accounted += line_weight(line);
        notices += line.starts_with("[ward-proc] dropped ");
    }
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(lines)) << "every line is either in the log or counted in a gap notice";
    EXPECT_GE(notices, 1);
}

} // namespace
} // namespace ward::proc

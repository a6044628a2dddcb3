// Ten servers printing numbered lines, 300,000 a second each, through one process backend as the application runs
// them: their pumps share one small budget, their logs rotate every 64 KiB, and every line either is in a log
// generation, in order, or is counted by the gap notice that stands where it is missing. The disk is held until
// every server has ended, so the flood outruns the budget however fast the machine is.
#include "support/faulty_log_files.h"
#include "support/pump_end.h"
#include "support/process_support.h"
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <ward/proc/process_backend.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>

namespace ward::proc {
namespace {

namespace asio = boost::asio;

constexpr int servers = 10;
constexpr int lines_each = 600'000;
constexpr int lines_per_second = 300'000;
// The floors (10 MiB) fit in the total, so 6 MiB are shared above them.
constexpr PumpBudgetSettings budget { .total = std::size_t { 16 } << 20, .floor = std::size_t { 1 } << 20 };

/// The generations of a server's log, oldest first, server.log last.
std::vector<std::filesystem::path> generations(std::filesystem::path const& dir)
{
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> numbered;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name == "server.log")
            numbered.emplace_back(0, entry.path());
        else if (name.starts_with("server.") && name.ends_with(".log"))
            numbered.emplace_back(std::stoull(name.substr(7, name.size() - 11)), entry.path());
    }
    std::sort(numbered.begin(), numbered.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    std::vector<std::filesystem::path> files;
    for (auto& [n, path] : numbered)
        files.push_back(std::move(path));
    return files;
}

struct Coverage {
    std::uint64_t accounted { 0 }; // The next line number expected.
    int notices { 0 };
    int files { 0 };
    std::string fault;
};

/// Reads the log generations in order: each line must be the next number, or a gap notice counting exactly the
/// numbers missing where it stands.
Coverage coverage_of(std::filesystem::path const& dir, std::string const& text)
{
    Coverage coverage;
    for (auto const& file : generations(dir)) {
        ++coverage.files;
        std::istringstream in { ward::testing::read_text(file) };
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("[ward-proc] dropped ")) {
                coverage.accounted += line_weight(line);
                ++coverage.notices;
                continue;
            }
            auto expected = fmt::format("{} {}", text, coverage.accounted);
            if (line != expected) {
                coverage.fault = fmt::format("{}: expected \"{}\", found \"{}\" ({} gap notices before it)", file.filename().string(), expected, line,
                    coverage.notices);
                return coverage;
            }
            ++coverage.accounted;
        }
    }
    return coverage;
}

TEST(Flood, ten_flooding_servers_share_one_budget_and_every_line_they_lose_across_rotations_has_its_gap_notice)
{
    ward::testing::TempDir root { "flood" };
    ProcessBackendSettings settings;
    // keep is large so that no generation is deleted during the run: the test reads all of them.
    settings.log = { .size_cap = 64 * 1024, .keep = 300 };
    settings.cgroup = CgroupUse::Off;
    settings.pump_budget = budget;
    // The warnings' period outlasts any run, however slow the machine: the counts below do not lean on the clock.
    settings.pump_timing.drop_warning_period = std::chrono::hours(24);
    // Ten servers' output (about 90 MB) against 16 MiB in flight: nothing reaches the disk until they have ended.
    auto disk = std::make_shared<testing::FaultyLogFiles>();
    disk->stall_writes = true;
    settings.log_files = disk;
    rt::log::Capture capture;
    rt::Runtime runtime { 2 };
    std::optional<ProcessBackend> backend { std::in_place, runtime.executor(), settings };
    // Let go before the backend goes, also when an assertion ends the test early: its writers would wait forever.
    auto const let_go = std::unique_ptr<testing::FaultyLogFiles, void (*)(testing::FaultyLogFiles*)> { disk.get(),
        [](testing::FaultyLogFiles* held) { held->release_stall(); } };
    auto run = [&](auto awaitable) { return asio::co_spawn(runtime.executor(), std::move(awaitable), asio::use_future).get(); };

    std::vector<std::unique_ptr<ServerProcess>> processes;
    for (int i = 0; i < servers; ++i) {
        LaunchSpec spec { .program = testing::helper(),
            .args = { "paced", std::to_string(lines_each), std::to_string(lines_per_second), fmt::format("flood-{}", i) },
            .working_dir = "/",
            .log_dir = root.path / std::to_string(i) };
        auto launched = run(backend->spawn(std::move(spec)));
        ASSERT_TRUE(launched) << launched.error().message();
        processes.push_back(std::move(*launched));
    }
    // The servers end although the disk does not move: the readers never wait on the log.
    for (auto& process : processes) {
        auto code = run(process->wait_exit());
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, std::optional<std::int32_t> { 0 });
    }
    disk->release_stall();
    for (auto& process : processes)
        ASSERT_TRUE(testing::pump_ended(std::move(process)));

    // A floor granted cannot be taken back: a server that starts while the others hold the shared part gets
    // its floor on top of the total.
    EXPECT_LE(backend->pump_budget().peak(), budget.total + (servers - 1) * budget.floor) << "the pumps together never held more than their budget";
    EXPECT_EQ(backend->pump_budget().in_use(), 0u);
    int notices = 0;
    for (int i = 0; i < servers; ++i) {
        SCOPED_TRACE(fmt::format("server {}", i));
        auto coverage = coverage_of(root.path / std::to_string(i), fmt::format("flood-{}", i));
        EXPECT_EQ(coverage.fault, "");
        EXPECT_EQ(coverage.accounted, static_cast<std::uint64_t>(lines_each)) << "every line is in the log or counted by a gap notice";
        EXPECT_GT(coverage.files, 2) << "the log rotated";
        notices += coverage.notices;
    }
    EXPECT_GE(notices, 1) << "the flood outran the shared budget";

    // hostwarden.log hears of it once a stream and once more at its end, not once a dropping stretch.
    backend.reset();
    int started = 0, summed_up = 0;
    for (auto const& event : capture.events_for("ward_proc::log_pump")) {
        if (event.message.starts_with("server log sink is not keeping up"))
            ++started;
        else if (event.message.starts_with("server log sink kept dropping lines"))
            ++summed_up;
        else
            ADD_FAILURE() << event.message;
    }
    EXPECT_GE(started, 1);
    EXPECT_LE(started, servers);
    EXPECT_LE(summed_up, servers);
    EXPECT_LE(started + summed_up, notices);
}

} // namespace
} // namespace ward::proc

#include "actor/real_server.h"

#include <algorithm>

#include <csignal>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

/// Probes every 100 ms, samples every 200 ms; the boot and exit budgets of real servers and a crash-loop window
/// that only a real fault crosses, however slowly a loaded machine boots the servers.
ActorPolicy watchful_policy()
{
    auto policy = testing::RealBench::real_policy();
    policy.health_interval = 100ms;
    policy.sample_interval = 200ms;
    policy.backoff_base = 100ms;
    policy.crash_loop_window = 600s;
    return policy;
}

/// A bench whose run loop has been started, with the server's ports settled for the actor's own launches.
struct LoopBench : testing::RealBench {
    std::vector<ActorNote> seen;

    LoopBench(std::string const& faults, ActorPolicy policy, std::chrono::milliseconds request_timeout = testing::fault_budget,
        std::function<void(Actor&)> const& adjust = {})
        : RealBench(faults, policy)
    {
        settle_ports_for_start(request_timeout);
        if (adjust)
            adjust(*actor);
        run_loop();
    }

    bool send(ActorCommand command) { return handle->try_send(std::move(command)) == rt::SendStatus::Sent; }

    /// Reads notes until one of kind T arrived; every note read is kept in `seen`.
    template<typename T>
    bool note_arrives()
    {
        return ward::testing::eventually([&] {
            while (auto note = notes->try_recv()) {
                seen.push_back(std::move(*note));
                if (seen.back().is<T>())
                    return true;
            }
            return false;
        });
    }

    template<typename T>
    std::size_t count_seen() const
    {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](ActorNote const& n) { return n.is<T>(); }));
    }

    bool force_stop()
    {
        return send(command::StopForce {}) && state_becomes(InstanceState::stopped());
    }
};

TEST(RealRunLoop, a_started_server_is_healthy_degraded_while_it_cannot_answer_and_healthy_again_once_it_does)
{
    auto policy = watchful_policy();
    policy.hang_probes = 100'000; // Only the health state is under test here.
    LoopBench bench { "", policy };
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    auto const pid = static_cast<pid_t>(bench.handle->pid());

    ASSERT_EQ(::kill(pid, SIGSTOP), 0); // Alive, but its REST API answers nobody.
    EXPECT_TRUE(bench.state_becomes(InstanceState::running(Health::Degraded))) << bench.handle->current_state().text();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(bench.state_becomes(InstanceState::running(Health::Healthy))) << bench.handle->current_state().text();
    EXPECT_TRUE(bench.note_arrives<note::ResourceSample>());
    EXPECT_EQ(bench.handle->pid(), static_cast<std::uint32_t>(pid)) << "nothing was restarted";
    EXPECT_TRUE(bench.force_stop());
}

TEST(RealRunLoop, a_crashing_server_is_restarted_after_its_backoff_until_the_crash_loop_latches_and_a_start_clears_the_history)
{
    rt::log::Capture capture;
    // Each server crashes only once it runs and the test names it, however long its boot took.
    ward::testing::TempDir flags { "crash-flag" };
    auto const crash_file = flags.path / "crash.pid";
    LoopBench bench { "crash_pid_file=" + crash_file.string() + "\n", watchful_policy() };
    std::uint32_t crashed = 0;
    auto crash_the_running_server = [&] {
        // The pid read on both sides of the state: a Running seen beside a new pid is that server's.
        std::uint32_t pid = 0;
        bool const runs = ward::testing::eventually([&] {
            pid = bench.handle->pid();
            return pid != 0 && pid != crashed && bench.handle->current_state() == InstanceState::running() && bench.handle->pid() == pid;
        });
        if (!runs)
            return false;
        ward::testing::write_text(crash_file, std::to_string(pid));
        crashed = pid;
        return true;
    };
    ASSERT_TRUE(bench.send(command::Start {}));
    for (int launch = 1; launch <= 3; ++launch)
        ASSERT_TRUE(crash_the_running_server()) << "launch " << launch << ": " << bench.handle->current_state().text();
    ASSERT_TRUE(bench.state_becomes(InstanceState::crash_loop())) << bench.handle->current_state().text();
    auto events = capture.events();
    auto logged = [&](std::string_view message) {
        return std::count_if(events.begin(), events.end(), [&](rt::log::Event const& e) { return e.message == message; });
    };
    EXPECT_EQ(logged("launching server process"), 3) << "the first launch and two automatic restarts";
    EXPECT_EQ(logged("server crashed; restarting after backoff"), 2);
    EXPECT_EQ(logged("crash loop latched; automatic restart disabled until an explicit Start"), 1);

    // An explicit Start forgets the earlier crashes: its crash is the first again (and stays, restart off).
    ASSERT_TRUE(bench.send(command::SetAutoRestart { .enabled = false }));
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(crash_the_running_server()) << bench.handle->current_state().text();
    EXPECT_TRUE(bench.state_becomes(InstanceState::crashed(1))) << bench.handle->current_state().text();
}

/// The folder of a process's cgroup v2; nothing when it has none.
std::optional<std::filesystem::path> cgroup_dir_of(pid_t pid)
{
    std::optional<std::filesystem::path> mount;
    std::istringstream mounts { ward::testing::read_text("/proc/self/mountinfo") };
    std::string line;
    while (!mount && std::getline(mounts, line)) {
        auto dash = line.find(" - cgroup2 ");
        std::istringstream fields { line.substr(0, dash) };
        std::string id, parent, device, root, point;
        if (dash != std::string::npos && fields >> id >> parent >> device >> root >> point && root == "/")
            mount = point;
    }
    std::istringstream lines { ward::testing::read_text("/proc/" + std::to_string(pid) + "/cgroup") };
    while (mount && std::getline(lines, line))
        if (line.starts_with("0::"))
            return *mount / std::filesystem::path { line.substr(3) }.relative_path();
    return std::nullopt;
}

/// Makes the install's server a wrapper, as a launch script is: it leaves a child in the background, one in a
/// session of its own and a double-forked one, writes their pids to `leftovers`, then execs the server.
void wrap_the_server(testing::RealInstall const& install, std::filesystem::path const& leftovers)
{
    auto real = install.exe.parent_path() / "wrapped-server";
    std::filesystem::rename(install.exe, real);
    ward::testing::write_text(install.exe,
        "#!/bin/sh\n"
        "sleep 100000 & echo $! >> '" + leftovers.string() + "'\n"
        "setsid sleep 100000 & echo $! >> '" + leftovers.string() + "'\n"
        "( sleep 100000 & echo $! >> '" + leftovers.string() + "' )\n"
        "exec '" + real.string() + "' \"$@\"\n");
    std::filesystem::permissions(install.exe, std::filesystem::perms::owner_all);
}

std::vector<pid_t> pids_in(std::filesystem::path const& file)
{
    std::vector<pid_t> pids;
    std::istringstream in { ward::testing::read_text(file) };
    pid_t pid;
    while (in >> pid)
        pids.push_back(pid);
    return pids;
}

TEST(RealRunLoop, a_root_that_dies_is_one_crash_at_once_whatever_of_its_tree_lives_on_or_whatever_cgroup_it_lost)
{
    enum class Loss { WrapperChildrenLive, JobCgroupRemoved };
    for (auto loss : { Loss::WrapperChildrenLive, Loss::JobCgroupRemoved }) {
        SCOPED_TRACE(loss == Loss::WrapperChildrenLive ? "a wrapper's children live on" : "the job's cgroup was removed");
        rt::log::Capture capture;
        LoopBench bench { "", watchful_policy() };
        auto const leftovers = bench.install.dir.path / "leftovers";
        if (loss == Loss::WrapperChildrenLive)
            wrap_the_server(bench.install, leftovers);
        ASSERT_TRUE(bench.send(command::Start {}));
        ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
        auto const first = static_cast<pid_t>(bench.handle->pid());
        std::vector<pid_t> left;
        if (loss == Loss::WrapperChildrenLive) {
            left = pids_in(leftovers);
            ASSERT_EQ(left.size(), 3u);
        } else {
            auto job = cgroup_dir_of(first);
            auto own = cgroup_dir_of(::getpid());
            if (!job || !own || !job->filename().native().starts_with("job-"))
                GTEST_SKIP() << "no writable cgroup v2 subtree here, so the job has no cgroup to lose";
            // What a stranger's clean-up or the operator does: the server leaves the folder and the folder goes.
            std::ofstream { *own / "cgroup.procs" } << first << std::flush;
            ASSERT_TRUE(std::filesystem::remove(*job));
        }

        ::kill(first, SIGKILL);
        ASSERT_TRUE(bench.note_arrives<note::Exited>()) << bench.handle->current_state().text();
        EXPECT_EQ(bench.seen.back().get_if<note::Exited>()->exit_code, 137u) << "the status the root died with";
        for (auto pid : left)
            EXPECT_TRUE(testing::gone_within(pid)) << "the rest of the tree was killed: " << pid;
        EXPECT_TRUE(ward::testing::eventually([&] { return bench.handle->pid() != static_cast<std::uint32_t>(first); })) << "and relaunched";
        EXPECT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
        EXPECT_EQ(bench.count_seen<note::HangWatchdogRestart>(), 0u) << "a crash, not a hang";
        auto events = capture.events();
        std::vector<std::string> attempts;
        for (auto const& e : events)
            if (e.message == "server crashed; restarting after backoff")
                attempts.push_back(e.field("attempt"));
        EXPECT_EQ(attempts, std::vector<std::string> { "1" }) << "counted once";
        EXPECT_FALSE(capture.mentions("reporting it as running"));
        EXPECT_TRUE(bench.force_stop());
    }
}

/// For a server that hangs: its requests and its exit wait are waited out, so they are short.
constexpr std::chrono::milliseconds hung_request_timeout { 300 };
ActorPolicy hung_server_policy()
{
    auto policy = watchful_policy();
    policy.hang_probes = 3;
    policy.exit_timeout = testing::waited_out_exit;
    return policy;
}

TEST(RealRunLoop, a_hung_server_is_restarted_by_the_hang_watchdog)
{
    auto const policy = hung_server_policy();
    ward::testing::TempDir flags { "hang-flag" };
    auto const hang_flag = flags.path / "hang.pid";
    LoopBench bench { "hang_pid_file=" + hang_flag.string() + "\n", policy, hung_request_timeout };
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    auto const first = bench.handle->pid();
    ward::testing::write_text(hang_flag, std::to_string(first)); // Only this server hangs; its successor answers.
    ASSERT_TRUE(bench.note_arrives<note::HangWatchdogRestart>());
    EXPECT_EQ(bench.seen.back().get_if<note::HangWatchdogRestart>()->failed_probes, 3u);
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(first))) << "the hung server was taken down";
    EXPECT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    EXPECT_NE(bench.handle->pid(), first) << "and a new one runs";
    EXPECT_TRUE(bench.force_stop());
}

TEST(RealRunLoop, a_hung_server_is_left_alone_when_automatic_restart_is_off)
{
    auto const policy = hung_server_policy();
    rt::log::Capture capture;
    ward::testing::TempDir flags { "hang-flag" };
    auto const hang_flag = flags.path / "hang.pid";
    LoopBench bench { "hang_pid_file=" + hang_flag.string() + "\n", policy, hung_request_timeout, [](Actor& actor) { actor.auto_restart = false; } };
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    auto const first = bench.handle->pid();
    ward::testing::write_text(hang_flag, std::to_string(first));
    EXPECT_TRUE(bench.state_becomes(InstanceState::running(Health::Degraded)));
    EXPECT_TRUE(ward::testing::eventually([&] { return capture.mentions("the REST API is unresponsive but automatic restart is disabled; staying Degraded"); }));
    EXPECT_EQ(bench.handle->pid(), first);
    EXPECT_TRUE(testing::process_alive(static_cast<pid_t>(first)));
    EXPECT_EQ(bench.count_seen<note::HangWatchdogRestart>(), 0u);
    EXPECT_TRUE(bench.force_stop());
}

TEST(RealRunLoop, a_server_over_its_memory_threshold_is_restarted_by_the_memory_watchdog)
{
    rt::log::Capture capture;
    LoopBench bench { "grow_memory_mb_per_sec=200\n", watchful_policy(), testing::fault_budget, [](Actor& actor) { actor.spec.rss_restart_mb = 150; } };
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    auto const first = bench.handle->pid();
    ASSERT_TRUE(bench.note_arrives<note::MemoryWatchdogRestart>());
    // Wherever the sample fell in the growth, the figure the restart reports and prints is over the threshold.
    auto const rss_mb = bench.seen.back().get_if<note::MemoryWatchdogRestart>()->rss_mb;
    EXPECT_GT(rss_mb, 150u);
    EXPECT_TRUE(capture.mentions("resident set " + std::to_string(rss_mb) + " MB is over the 150 MB threshold"));
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(first)));
    EXPECT_TRUE(ward::testing::eventually([&] { return bench.handle->pid() != first; })) << "a new server was launched";
    EXPECT_TRUE(bench.force_stop());
}

TEST(RealRunLoop, every_memory_sample_counts_and_the_restart_names_the_size_of_the_sample_it_acted_on)
{
    rt::log::Capture capture;
    // The server grows to 100 MiB and holds there until the test lifts its cap, so at least one sample under the
    // threshold comes before the growth past it, however slowly a loaded machine takes the samples.
    ward::testing::TempDir flags { "memory-cap" };
    auto const cap = flags.path / "cap";
    ward::testing::write_text(cap, "100");
    LoopBench bench { "grow_memory_mb_per_sec=100\ngrow_memory_cap_file=" + cap.string() + "\n", watchful_policy(), testing::fault_budget,
                      [](Actor& actor) { actor.spec.rss_restart_mb = 150; } };
    ASSERT_TRUE(bench.send(command::Start {}));
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
    auto const held_size_seen = [&] {
        while (bench.note_arrives<note::ResourceSample>())
            if (bench.seen.back().get_if<note::ResourceSample>()->rss_mb >= 100)
                return true;
        return false;
    };
    ASSERT_TRUE(held_size_seen()) << "a sample of the server held at 100 MiB";
    ward::testing::write_text(cap, "100000");
    ASSERT_TRUE(bench.note_arrives<note::MemoryWatchdogRestart>());
    auto const acted_on = bench.seen.back().get_if<note::MemoryWatchdogRestart>()->rss_mb;
    std::vector<std::uint64_t> samples;
    for (auto const& n : bench.seen)
        if (auto const* sample = n.get_if<note::ResourceSample>())
            samples.push_back(sample->rss_mb);
    ASSERT_GE(samples.size(), 2u) << "the server grew through several samples";
    // A sample whose own refresh outran its interval (200 ms here, which a loaded machine's pass over /proc can
    // take) is a missing reading, as designed; any other failure lost a sample that should have counted.
    for (auto const& event : capture.events()) {
        if (event.message == "memory sample failed; not restarting") {
            auto const error = event.field("error");
            bool const refresh_outran_interval = error.find("the shared process snapshot is stale and its refresh is still in progress") != std::string::npos
                || error.find("the shared process snapshot is still warming up") != std::string::npos;
            EXPECT_TRUE(refresh_outran_interval) << "a sample was lost: " << error;
        }
    }
    for (std::size_t i = 0; i + 1 < samples.size(); ++i)
        EXPECT_LE(samples[i], 150u) << "the first sample over the threshold restarts the server";
    // The sample prints whole MB rounded down, the restart rounded up: the same measurement.
    EXPECT_TRUE(acted_on == samples.back() || acted_on == samples.back() + 1) << acted_on << " after a sample of " << samples.back();
    EXPECT_TRUE(bench.force_stop());
}

} // namespace
} // namespace ward::instance

/*
 * Tests the life of a gated child process with real forks of a helper program: it waits at a gate
 * until resume, runs, and is then waited for or killed through its job. Many cases build a
 * SpawnRequest with request(), whose arguments are a script of helper commands, and learn
 * descendants' pids from the lines the helper prints. Further cases cover the sweep of leftover
 * cgroup folders, the verdicts of terminate_and_confirm against a scripted FakeJob, and a process
 * group id that now belongs to someone else.
 */
#include "backend/linux/proc_fs.h"
#include "support/cgroup_support.h"
#include "support/process_support.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/gated_spawn.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/testing/manual_time.h>
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;
using testing::helper;

// The pid keeps test processes running at the same time apart; remove_all clears what an earlier
// run with the same pid may have left. The caller deletes the folder.
std::filesystem::path temp_dir(std::string const& name)
{
    auto dir = std::filesystem::temp_directory_path() / ("ward-proc-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

/// Waits until the gated child sleeps in a blocking call (false when it ended first); the only one before its exec is
/// the read of its gate.
bool comes_to_rest(pid_t pid)
{
    // A child that vanished or died also ends the wait, so an early death is reported at once
    // instead of using up the timeout.
    auto const settled = ward::testing::eventually_seen([&] { return os::read_proc_stat(pid); },
        [](auto const& stat) { return !stat || stat->is_dead() || stat->state == 'S'; });
    return settled && settled->state == 'S';
}

/// Whether a SIGKILL was sent to the process: the kernel marks it pending on every thread at once, until the
/// process has died, so a live process without it pending has been sent none.
bool sigkill_pending(pid_t pid)
{
    std::ifstream status { "/proc/" + std::to_string(pid) + "/status" };
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            // The mask is hexadecimal with signal n at bit n - 1, so SIGKILL, 9, shows as 0x100.
            // SigPnd is for the one thread, ShdPnd for the whole process.
            auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
            if (mask & (1ull << (SIGKILL - 1)))
                return true;
        }
    }
    // Also the answer when the status file cannot be opened, so a false says something only about
    // a process known to be alive.
    return false;
}

// The helper runs args as commands, in order: { "print", "2", "hello", "exit", "3" } prints two
// lines and ends with code 3.
SpawnRequest request(std::vector<std::string> args, JobLifetime lifetime = JobLifetime::OutlivesOwner, CgroupUse cgroup = CgroupUse::Auto)
{
    return SpawnRequest { .program = helper(), .args = std::move(args), .working_dir = "/", .environment = {}, .lifetime = lifetime, .cgroup = cgroup };
}

// mark comes first in the script, so the marker file shows whether the program has started: it
// must be absent while the child rests at the gate and present after the exit.
TEST(GatedSpawn, runs_nothing_before_resume_then_reports_the_exit_code)
{
    auto dir = temp_dir("gate");
    auto marker = dir / "ran";
    auto child = spawn_gated(request({ "mark", marker.string(), "print", "2", "hello", "err", "oops", "exit", "3" }));
    ASSERT_TRUE(child) << proc_error_text(child.error());
    ASSERT_TRUE(comes_to_rest(child->pid())) << "the child never came to rest";
    // Until exec, a forked child still runs the image of its parent, so its path is that of this
    // test binary.
    EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(child->pid())), std::filesystem::read_symlink("/proc/self/exe"))
        << "the child waits at the gate still as our fork, not as the program";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran before the gate opened";
    ASSERT_TRUE(child->resume());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    EXPECT_EQ(testing::read_line(out.get()), "hello 0");
    EXPECT_EQ(testing::read_line(out.get()), "hello 1");
    EXPECT_EQ(testing::read_line(err.get()), "oops");
    auto status = testing::run_sync(wait_child_exit(child->pid(), child->take_pidfd()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove_all(dir);
}

TEST(GatedSpawn, a_missing_program_is_a_spawn_error_and_starts_nothing)
{
    auto missing = request({});
    missing.program = "/nonexistent/PalServer-Linux-Shipping";
    auto child = spawn_gated(std::move(missing));
    ASSERT_FALSE(child);
    EXPECT_EQ(proc_error_text(child.error()), "spawn error: failed to spawn /nonexistent/PalServer-Linux-Shipping: No such file or directory");
    EXPECT_TRUE(child.error().names_program) << "a caller that names the program itself leaves this text as it is";
}

TEST(GatedSpawn, a_bad_working_directory_is_a_spawn_error)
{
    auto req = request({ "exit", "0" });
    req.working_dir = "/nonexistent-working-dir";
    auto child = spawn_gated(std::move(req));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ProcErrorKind::Spawn);
    EXPECT_NE(child.error().detail.find("working directory"), std::string::npos) << child.error().detail;
}

TEST(GatedSpawn, child_leads_its_own_session_and_survives_closed_pipes)
{
    // The 100 ms sleep gives this process time to drop its pipe ends before the helper prints. The
    // helper does not change how SIGPIPE is handled, so it has to start with that signal already
    // harmless for the exit code to be 0.
    auto child = spawn_gated(request({ "sleep", "100", "print", "50", "after-close", "exit", "0" }));
    ASSERT_TRUE(child);
    auto pid = child->pid();
    auto stat = os::read_proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->ppid, ::getpid());
    EXPECT_EQ(stat->pgrp, pid) << "the child leads its own process group";
    EXPECT_EQ(stat->session, pid) << "and its own session";
    ASSERT_TRUE(child->resume());
    // We close our reading ends: the child's prints fail with EPIPE instead of killing it.
    child->take_stdout().reset();
    child->take_stderr().reset();
    auto status = testing::run_sync(wait_child_exit(pid, child->take_pidfd()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << "killed by signal " << status->signal;
}

TEST(GatedSpawn, dropping_a_gated_child_ends_it)
{
    pid_t pid = 0;
    {
        auto child = spawn_gated(request({ "hang" }));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Asked once, with no retry here: when the child object has been destroyed the process must be
    // gone, although its gate was never opened.
    EXPECT_FALSE(testing::alive(pid));
}

/// An empty job cgroup left behind a minute ago or more, as a server that died while nobody held its job leaves.
struct LeftJobFolder {
    std::filesystem::path dir;

    explicit LeftJobFolder(std::filesystem::path parent)
        : dir(std::move(parent) / ("job-left-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir);
        timespec old[2] { { .tv_sec = ::time(nullptr) - 600, .tv_nsec = 0 }, { .tv_sec = ::time(nullptr) - 600, .tv_nsec = 0 } };
        ::utimensat(AT_FDCWD, dir.c_str(), old, 0);
    }
    ~LeftJobFolder()
    {
        std::error_code ec;
        std::filesystem::remove(dir, ec);
        // A scope folder of a test's data folder goes too once empty; the shared folder of earlier builds stays.
        if (dir.parent_path().filename().native().starts_with("hostwarden-"))
            std::filesystem::remove(dir.parent_path(), ec);
    }
};

TEST(JobCgroups, each_program_cleans_only_its_own_folder_of_job_cgroups)
{
    ward::testing::TempDir first_data { "data-a" }, second_data { "data-b" };
    auto const first = cgroup_scope_for(first_data.path), second = cgroup_scope_for(second_data.path);
    auto const user = fmt::format("hostwarden-{}-", ::getuid());
    EXPECT_TRUE(first.starts_with(user) && second.starts_with(user)) << first << " " << second;
    EXPECT_NE(first, second) << "two data folders, two folders of jobs";
    EXPECT_EQ(cgroup_scope_for(first_data.path / "."), first) << "one folder, however it is spelt";

    auto own = testing::cgroup_dir_of(::getpid());
    // Made first to learn whether a cgroup can be used here; without one there are no folders to
    // compare and the test is skipped.
    auto probe = Job::create(JobLifetime::KillOnClose, CgroupUse::Auto, first);
    ASSERT_TRUE(probe);
    if (!own || !probe->uses_cgroup())
        GTEST_SKIP() << "no writable cgroup v2 subtree here";
    EXPECT_EQ(probe->cgroup()->parent_path(), *own / first);

    // Another program's job folder that just emptied, and the shared folder of earlier builds.
    LeftJobFolder theirs { *own / second };
    LeftJobFolder shared { *own / "hostwarden" };
    // Placed after the probe was created, so it is the spawn below that has to sweep it.
    LeftJobFolder mine { *own / first };
    auto child = spawn_gated(SpawnRequest { .program = helper(), .args = { "hang" }, .working_dir = "/", .environment = {},
        .lifetime = JobLifetime::KillOnClose, .cgroup = CgroupUse::Auto, .cgroup_scope = first });
    ASSERT_TRUE(child) << proc_error_text(child.error());
    ASSERT_TRUE(child->job().uses_cgroup());
    EXPECT_EQ(child->job().cgroup()->parent_path(), *own / first);
    EXPECT_TRUE(std::filesystem::exists(theirs.dir)) << "another data folder's jobs are not ours to remove";
    EXPECT_TRUE(std::filesystem::exists(shared.dir)) << "nor are those of the folder every program shared";
    EXPECT_FALSE(std::filesystem::exists(mine.dir)) << "our own leftovers are swept";
    // Both jobs are released by hand: probe was declared before the folder guards and would
    // otherwise outlive them, and a guard can remove the scope folder only once it is empty.
    child = std::unexpected(ProcError::spawn("released"));
    probe = std::unexpected(ProcError::spawn("released"));
}

class JobKill : public ::testing::TestWithParam<CgroupUse> { };

// Four processes must die: the helper, two sleepers in its group and one that moved to a session
// of its own. A signal to the group alone does not reach that last one.
TEST_P(JobKill, kills_grandchildren_and_a_descendant_that_left_the_group)
{
    // ignore-term runs before the forks, which inherit it, so SIGTERM would end none of the four.
    auto child = spawn_gated(request({ "ignore-term", "spawn-sleeper", "spawn-sleeper", "escape-sleeper", "hang" }, JobLifetime::OutlivesOwner, GetParam()));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->resume());
    auto out = child->take_stdout();
    std::vector<pid_t> descendants;
    // Lines read like "child 123" or "escaped 124", and the pid is what follows the space. Waiting
    // for three of them also makes sure the forks have happened before the processes are counted.
    for (int i = 0; i < 3; ++i) {
        auto line = testing::read_line(out.get());
        descendants.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    }
    auto& job = child->job();
    if (GetParam() == CgroupUse::Off) {
        EXPECT_FALSE(job.uses_cgroup());
    }
    RecordProperty("cgroup", job.uses_cgroup() ? "yes" : "no");
    auto count = job.active_processes();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 4u);

    // A budget only a fault waits out: a kill that worked is confirmed far inside it.
    KillBudget const budget { .empty_wait = 60s, .poll = 50ms };
    auto start = std::chrono::steady_clock::now();
    auto killed = testing::run_sync(terminate_and_confirm(job, budget));
    EXPECT_TRUE(killed) << proc_error_text(killed.error());
    EXPECT_LT(std::chrono::steady_clock::now() - start, budget.empty_wait / 2);
    auto status = testing::run_sync(wait_child_exit(child->pid(), child->take_pidfd()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    for (auto pid : descendants)
        EXPECT_TRUE(testing::gone_within(pid)) << "descendant " << pid << " survived";
    EXPECT_EQ(job.active_processes().value_or(99), 0u);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCgroup, JobKill, ::testing::Values(CgroupUse::Auto, CgroupUse::Off));

// Only the job is taken out and destroyed, in a block of its own, while the child object is still
// in scope, so the kill has to come from the end of the job.
TEST(KillOnCloseJob, dropping_the_job_kills_the_whole_group)
{
    auto child = spawn_gated(request({ "spawn-sleeper", "hang" }, JobLifetime::KillOnClose));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->resume());
    auto out = child->take_stdout();
    auto line = testing::read_line(out.get());
    pid_t grandchild = std::stoi(line.substr(line.find(' ') + 1));
    pid_t root = child->pid();
    auto pidfd = child->take_pidfd();
    { auto job = child->take_job(); }
    EXPECT_TRUE(testing::gone_within(grandchild));
    auto status = reap_child_blocking(root);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

// A job with scripted answers: an error, when set, wins over the normal result. Left untouched, it
// terminates successfully and counts 0 processes, which is the case where the kill is confirmed.
struct FakeJob final : JobControl {
    std::optional<ProcError> terminate_error;
    std::optional<ProcError> count_error;
    std::size_t count { 0 };
    int terminations { 0 };
    ProcResult<void> terminate() override
    {
        ++terminations;
        if (terminate_error)
            return std::unexpected(*terminate_error);
        return {};
    }
    ProcResult<std::size_t> active_processes() override
    {
        if (count_error)
            return std::unexpected(*count_error);
        return count;
    }
};

TEST(TerminateAndConfirm, verdicts_rest_on_the_count)
{
    KillBudget budget { .empty_wait = 200ms, .poll = 20ms };
    {
        FakeJob job;
        job.count = 1;
        rt::ManualClock clock;
        auto started = clock.now();
        // Manual time moves in 50 ms steps, so the ten seconds pass without real waiting. 10 s at
        // 50 ms per poll is 200 repeated kills after the first, 201 in total.
        auto result = ward::testing::run_with_manual_time(clock, 50ms, terminate_and_confirm(job, KillBudget {}, clock));
        ASSERT_FALSE(result);
        EXPECT_EQ(proc_error_text(result.error()), "kill unverified: job object terminated but 1 process(es) were still in it after 10s");
        EXPECT_EQ(clock.now() - started, 10s) << "the whole budget, and not a poll more";
        EXPECT_EQ(job.terminations, 1 + 200) << "what is still counted is killed again on every 50 ms poll";
    }
    {
        FakeJob job;
        // A kill whose effect cannot be counted is unverified, not failed; the reading error is
        // appended to the text.
        job.count_error = ProcError::kill("the process list could not be read: Permission denied");
        auto result = testing::run_sync(terminate_and_confirm(job, budget));
        ASSERT_FALSE(result);
        EXPECT_EQ(proc_error_text(result.error()),
            "kill unverified: job object terminated but its process count could not be read: kill error: the process list could not be read: Permission denied");
    }
    {
        FakeJob job;
        // The count stays 0 here, yet the refusal of terminate is still reported, as a plain Kill
        // error.
        job.terminate_error = ProcError::kill("kill of process group 5 failed: Operation not permitted");
        auto result = testing::run_sync(terminate_and_confirm(job, budget));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ProcErrorKind::Kill);
    }
    {
        FakeJob job;
        EXPECT_TRUE(testing::run_sync(terminate_and_confirm(job, budget)));
    }
}

// Whole seconds print as seconds, 200 ms as milliseconds, and 1500 ms as a decimal fraction of
// seconds.
TEST(BudgetText, prints_like_the_kill_texts)
{
    EXPECT_EQ(budget_text(10s), "10s");
    EXPECT_EQ(budget_text(200ms), "200ms");
    EXPECT_EQ(budget_text(1500ms), "1.5s");
}

} // namespace
} // namespace ward::proc

namespace ward::proc {
namespace {

TEST(JobGroup, a_group_id_reissued_to_a_stranger_is_spared)
{
    // The stranger leads a group whose id is the one our job recorded, but our root (the tick) is long gone.
    auto stranger = spawn_gated(request({ "spawn-sleeper", "hang" }, JobLifetime::KillOnClose, CgroupUse::Off));
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(stranger->resume());
    auto out = stranger->take_stdout();
    auto line = testing::read_line(out.get());
    pid_t sleeper = std::stoi(line.substr(line.find(' ') + 1));
    auto job = Job::create(JobLifetime::OutlivesOwner, CgroupUse::Off);
    ASSERT_TRUE(job);
    // Same pid, but a start tick one later than the real one, which is how a reused pid looks:
    // adopting it succeeds, yet the job must then count and kill nothing.
    ASSERT_TRUE(job->adopt_root(stranger->pid(), stranger->start_tick() + 1));
    EXPECT_EQ(job->active_processes().value_or(99), 0u);
    ASSERT_TRUE(job->terminate());
    for (pid_t pid : { stranger->pid(), sleeper }) {
        EXPECT_TRUE(testing::alive(pid)) << "a process never proven ours is never killed";
        EXPECT_FALSE(sigkill_pending(pid)) << "nor sent a kill that has yet to land";
    }
    // The stranger and its sleeper make 2; the fallback of 0 lets an unreadable count fail the
    // test as well.
    EXPECT_EQ(stranger->job().active_processes().value_or(0), 2u);
}

} // namespace
} // namespace ward::proc

/*
 * Launches real processes through the Linux backend and checks what their handle reports from
 * spawn to the end of the whole tree. Each launch goes through the fixture, which runs the
 * backend's coroutines to completion, while the launched program follows the steps given as its
 * arguments and its output lands in server.log. Tests wait for a line in that log before they
 * inspect or signal the tree, because the log is the sign that a step has happened. The exit code,
 * the state of the tree and the kept status file are separate answers, and the tests show where
 * they differ.
 */
#include "backend/linux/proc_fs.h"
#include "support/backend_fixture.h"
#include "support/cgroup_support.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/proc/keeper.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;
using testing::file_contains_within;
using ward::testing::read_text;

/// What an actor's loop does: the first of its mailbox and its server's exit.
boost::asio::awaitable<std::optional<std::size_t>> mailbox_or_exit(rt::MailboxReceiver<int>& mailbox, ExitWatch& exit)
{
    // The result is the index of the argument that was ready: 0 for the mailbox, 1 for the exit.
    // When both are ready the earlier argument wins, so the order here decides the priority.
    co_return co_await rt::first_ready(mailbox, exit);
}

// Each test gets its own install folder and its own folder for the exit status. The log path is
// built from the install folder, so install has to be declared before log_dir.
struct Supervised : ::testing::Test {
    testing::BackendFixture fixture;
    testing::FakeInstall install;
    std::filesystem::path log_dir = install.dir.path / "logs";
    ward::testing::TempDir instances { "instances" };

    /// Launched as Hostwarden launches a server: under its keeper.
    std::unique_ptr<ServerProcess> launch(std::vector<std::string> args, ConsoleWindowMode mode = ConsoleWindowMode::Hidden)
    {
        // The exit status file lies in the instances folder, apart from the install folder, and
        // has the same path for every launch of one test. A later launch in the same test
        // therefore works with the same file name.
        LaunchSpec spec { .program = install.exe, .args = std::move(args), .working_dir = install.dir.path, .log_dir = log_dir,
            .sample_interval = 1s, .console_window_mode = mode, .exit_status_file = instances.path / "server.exit" };
        auto process = fixture.run(fixture.backend.spawn(std::move(spec)));
        // A failed spawn throws, because the ASSERT macros cannot be used in a function that
        // returns a value. The exception fails the test that called launch.
        if (!process)
            throw std::runtime_error(process.error().text());
        return std::move(*process);
    }
};

TEST_F(Supervised, output_reaches_server_log_and_the_exit_code_is_observed)
{
    rt::log::Capture capture;
    auto server = launch({ "print", "3", "line", "err", "to stderr", "exit", "3" }, ConsoleWindowMode::Minimised);
    EXPECT_TRUE(capture.mentions("the console window mode has no effect on Linux: the server has no console window"));
    auto code = fixture.run(server->wait_exit());
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 3);
    EXPECT_FALSE(fixture.run(server->is_running()));
    ASSERT_TRUE(file_contains_within(log_dir / "server.log", "to stderr\n"));
    auto log = read_text(log_dir / "server.log");
    // The two pipes interleave in any order; each keeps its own.
    auto first = log.find("line 0\n"), second = log.find("line 1\n"), third = log.find("line 2\n");
    // A line that is missing gives npos, the largest value. A missing second line fails second <
    // third, but a missing third line would pass it, so the last position needs a check of its
    // own.
    EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos) << log;
}

TEST_F(Supervised, an_exit_watch_wakes_first_ready_beside_a_mailbox)
{
    auto [commands, mailbox] = rt::make_mailbox<int>(4);
    auto server = launch({ "sleep", "100", "exit", "5" });
    auto exit = server->exit_watch();
    // This second watch is never awaited. It shows below that one watch waking up does not use up
    // the exit for the others.
    auto late = server->exit_watch();
    auto first = fixture.run(mailbox_or_exit(mailbox, exit));
    ASSERT_EQ(first, 1u) << "the exit, not the idle mailbox";
    EXPECT_TRUE(exit.state().proven_exit());
    EXPECT_EQ(exit.state().reported_code, 5);
    EXPECT_TRUE(late.ready()) << "every watch sees the exit";
    auto code = fixture.run(server->wait_exit());
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 5);

    // A command and an exit both ready: the mailbox comes first, as it is named first.
    ASSERT_EQ(commands.try_send(7), rt::SendStatus::Sent);
    // The exit was already seen through this watch and stays ready, so index 0 here comes from the
    // order of the arguments and not from an exit that has gone quiet.
    EXPECT_EQ(fixture.run(mailbox_or_exit(mailbox, exit)), 0u);
}

TEST_F(Supervised, the_reaper_is_the_backends_task_and_ends_with_the_exit_or_the_backend)
{
    auto reaped = launch({ "hang" });
    // The count is a lower bound, since only the reaper of this one server is certain to be among
    // the backend's tasks.
    EXPECT_GE(fixture.backend.tasks().active(), 1u);
    ASSERT_TRUE(fixture.run(reaped->kill_tree()));
    EXPECT_TRUE(fixture.backend.tasks().wait_idle(testing::fault_budget)) << "the reaper ends once the exit is recorded";

    // The backend's stop, as the shutdown has it: it completes once the reaper has ended, and the server runs on.
    auto abandoned = launch({ "hang" });
    // Stopping ends the reaper while the server still hangs, so nobody is left to record its exit.
    fixture.run(fixture.backend.stop());
    EXPECT_EQ(fixture.backend.tasks().active(), 0u);
    // The wait has to return an error here. If the stop left the exit state untouched, this call
    // would wait for a record that never comes.
    auto code = fixture.run(abandoned->wait_exit());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "process error: could not reap pid " + std::to_string(abandoned->pid())
            + ": the process has not been proven to exit and may still be running");
    // The error above says only that the exit is unproven; the process itself was not touched and
    // is still there.
    EXPECT_TRUE(fixture.run(abandoned->is_running()));
    ::kill(-static_cast<pid_t>(abandoned->pid()), SIGKILL);
    // The negative pid in the kill above addresses the whole process group that the server leads.
    // The test has to do this itself, as the stopped backend no longer ends the server.
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(abandoned->pid())));
}

TEST_F(Supervised, a_missing_program_is_a_spawn_error)
{
    LaunchSpec spec { .program = install.dir.path / "PalServer.sh", .args = {}, .working_dir = install.dir.path, .log_dir = log_dir,
        .sample_interval = 1s, .console_window_mode = ConsoleWindowMode::Hidden };
    auto process = fixture.run(fixture.backend.spawn(std::move(spec)));
    ASSERT_FALSE(process);
    // The failed exec comes back as the result of spawn, with the system's text for ENOENT, and
    // not later as an exit code of a started server.
    EXPECT_EQ(process.error().text(), "process error: spawn error: failed to spawn " + (install.dir.path / "PalServer.sh").string() + ": No such file or directory");
}

TEST_F(Supervised, a_log_folder_that_cannot_be_made_ends_the_gated_server)
{
    // A regular file stands where a folder is needed, so making "logs" beneath it must fail
    // whatever rights the account has.
    ward::testing::write_text(install.dir.path / "not-a-folder", "");
    // The program is told to make this mark as its first step, so the file's absence shows that it
    // never got to run its own code.
    auto marker = install.dir.path / "ran";
    LaunchSpec spec { .program = install.exe, .args = { "mark", marker.string(), "hang" }, .working_dir = install.dir.path,
        .log_dir = install.dir.path / "not-a-folder" / "logs", .sample_interval = 1s, .console_window_mode = ConsoleWindowMode::Minimised };
    auto process = fixture.run(fixture.backend.spawn(std::move(spec)));
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().kind(), core::CoreErrorKind::Io);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the server ran although its launch failed";
    // The search goes by install folder. A process left waiting at the gate would be found here,
    // so an empty result shows that the failed launch cleaned up.
    auto running = find_running_server(install.dir.path);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(*running, std::nullopt);
}

TEST_F(Supervised, kill_tree_ends_grandchildren_and_withholds_the_code)
{
    auto server = launch({ "ignore-term", "spawn-sleeper", "escape-sleeper", "hang" });
    auto lines = server->subscribe_output();
    std::vector<pid_t> descendants;
    // The descendants' pids are known only from the log, and it is filled while the server runs.
    // Reading it before the second child's line arrives would give too few pids.
    ASSERT_TRUE(file_contains_within(log_dir / "server.log", "escaped"));
    std::istringstream log { read_text(log_dir / "server.log") };
    std::string word;
    pid_t pid;
    // Each line is a word followed by a pid, such as "child 1234". The loop ends at the first pair
    // that does not parse, which is normally the end of the text.
    while (log >> word >> pid)
        descendants.push_back(pid);
    ASSERT_EQ(descendants.size(), 2u);
    auto start = std::chrono::steady_clock::now();
    auto killed = fixture.run(server->kill_tree());
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, fixture.kill_budget / 2) << "no budget waited out: the tree was confirmed gone";
    auto code = fixture.run(server->wait_exit());
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, std::nullopt) << "a requested kill reports no code";
    EXPECT_FALSE(fixture.run(server->is_running()));
    for (auto d : descendants)
        EXPECT_TRUE(testing::gone_within(d)) << d;
}

/// The open descriptors of a process, as their link targets.
std::vector<std::string> open_files_of(pid_t pid)
{
    std::vector<std::string> targets;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        // The error_code form keeps a descriptor that closes between the listing and this read
        // from throwing. It is listed as "?", which a caller comparing against a path sees as a
        // mismatch.
        auto target = std::filesystem::read_symlink(entry.path(), error);
        targets.push_back(error ? std::string("?") : target.string());
    }
    return targets;
}

TEST_F(Supervised, the_keeper_is_the_servers_parent_outside_its_tree_and_keeps_its_status)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        int signal; // Sent to the server once it runs; 0 sends nothing.
        // The code that both wait_exit and the kept file must give: the exit code itself, or 128
        // plus the signal number. SIGKILL is 9, so the last case expects 137.
        int code;
    };
    for (auto const& c : std::vector<Case> {
             { "an exit code", { "sleep", "50", "exit", "7" }, 0, 7 },
             { "an exit at an in-game shutdown", { "term-exits", "0", "print", "1", "ready", "hang" }, SIGTERM, 0 },
             { "a signal", { "hang" }, SIGKILL, 128 + SIGKILL },
         }) {
        SCOPED_TRACE(c.name);
        auto status_file = instances.path / "server.exit";
        auto server = launch(c.args);
        auto const pid = static_cast<pid_t>(server->pid());
        // This has to be read while the server exists: the parent's pid and the start tick leave
        // /proc with the process, and both are needed after the exit.
        auto stat = os::read_proc_stat(pid);
        ASSERT_TRUE(stat);
        auto const keeper = stat->ppid;
        ASSERT_NE(keeper, ::getpid()) << "the server's parent is its keeper, not us";
        EXPECT_EQ(os::read_exe(keeper).value_or("").filename(), keeper_program_name);
        auto keeper_stat = os::read_proc_stat(keeper);
        ASSERT_TRUE(keeper_stat);
        EXPECT_EQ(keeper_stat->ppid, ::getpid()) << "the keeper is our child";
        EXPECT_NE(keeper_stat->session, stat->session) << "the keeper is outside the server's session";
        EXPECT_NE(keeper_stat->pgrp, stat->pgrp);
        EXPECT_NE(keeper_stat->session, os::read_proc_stat(::getpid())->session) << "no hang-up of our terminal reaches the keeper";
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/cwd"), "/") << "the keeper holds no install folder";
        for (auto const& file : open_files_of(keeper))
            EXPECT_EQ(file, "/dev/null") << "the keeper holds none of the server's pipes";
        if (c.signal == 0) {
            auto members = fixture.run(server->tree_pids());
            ASSERT_TRUE(members) << members.error().text();
            EXPECT_EQ(std::count(members->begin(), members->end(), static_cast<std::uint32_t>(keeper)), 0) << "the keeper is no member of the tree";
        } else {
            if (c.signal == SIGTERM) { // Sent once its handler is in place.
                // Without this wait the signal could arrive before the handler and end the process
                // by default, giving 128 + 15 = 143 where the case expects 0.
                ASSERT_TRUE(file_contains_within(log_dir / "server.log", "ready 0\n"));
            }
            ASSERT_EQ(::kill(pid, c.signal), 0);
        }
        auto code = fixture.run(server->wait_exit());
        ASSERT_TRUE(code) << code.error().text();
        EXPECT_EQ(*code, c.code);
        // The keeper has to outlive the server to collect its status, but must not linger
        // afterwards.
        EXPECT_TRUE(testing::gone_within(keeper)) << "the keeper ends with its server";
        // The file is read back under the pid and the start tick together. A pid can be given to a
        // new process later, so the pid alone would not identify the server.
        auto kept = read_kept_exit(status_file, pid, stat->start_tick);
        ASSERT_TRUE(kept) << "the status is kept for a later run";
        EXPECT_EQ(kept->as_code(), c.code);
        struct stat info {};
        ASSERT_EQ(::stat(status_file.c_str(), &info), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner and nothing for others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(read_kept_exit(status_file, pid, stat->start_tick + 1)) << "a status is only that server's";
    }
}

TEST_F(Supervised, a_kill_after_the_exit_keeps_the_code)
{
    auto server = launch({ "exit", "3" });
    // value_or turns a failed wait into an empty optional, so a failure and a withheld code both
    // miss the expected 3.
    ASSERT_EQ(fixture.run(server->wait_exit()).value_or(std::nullopt), 3);
    // Nothing is left to kill, and the call still succeeds. The code was recorded before the kill
    // request, so the request must not withhold it as it does for a running server.
    auto killed = fixture.run(server->kill_tree());
    EXPECT_TRUE(killed);
    EXPECT_EQ(fixture.run(server->wait_exit()).value_or(std::nullopt), 3);
}

TEST_F(Supervised, a_server_whose_root_exited_runs_while_a_descendant_lives)
{
    auto server = launch({ "spawn-sleeper", "exit", "0" });
    // The root's exit is reported at once, without waiting for the sleeper it left behind.
    ASSERT_EQ(fixture.run(server->wait_exit()).value_or(std::nullopt), 0);
    EXPECT_TRUE(fixture.run(server->is_running())) << "the root alone is no proof that the tree is gone";
    auto count = fixture.run(server->active_count());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 1u) << "the sleeping descendant";
    ASSERT_TRUE(fixture.run(server->kill_tree()));
    EXPECT_FALSE(fixture.run(server->is_running()));
    // The fallback 99 stands for a failed count. With 0 as the fallback an error would look like
    // an empty tree.
    EXPECT_EQ(fixture.run(server->active_count()).value_or(99), 0u);
}

/// A server with a child and a child in a session of its own, whose job's cgroup was taken away as another
/// program's clean-up (or the operator) would: its processes moved out, the folder removed. Nothing when this
/// machine gives jobs no cgroup.
struct LostCgroup {
    std::unique_ptr<ServerProcess> server;
    // Held in the order in which the server's log names them.
    std::vector<pid_t> descendants;
};

std::optional<LostCgroup> server_that_lost_its_cgroup(Supervised& test)
{
    LostCgroup lost { test.launch({ "spawn-sleeper", "escape-sleeper", "hang" }), {} };
    if (!file_contains_within(test.log_dir / "server.log", "escaped"))
        throw std::runtime_error("the server never started its children");
    auto const root = static_cast<pid_t>(lost.server->pid());
    auto job_dir = testing::cgroup_dir_of(root);
    auto own_dir = testing::cgroup_dir_of(::getpid());
    std::istringstream log { read_text(test.log_dir / "server.log") };
    std::string word;
    pid_t pid;
    while (log >> word >> pid)
        lost.descendants.push_back(pid);
    // The helper needs the server in a job cgroup of its own. If the folder's name does not start
    // with "job-", the server shares some other cgroup, and there is none to take away. The tree
    // is ended first so that a skipped test leaves no processes behind.
    if (!job_dir || !own_dir || !job_dir->filename().native().starts_with("job-")) {
        (void)test.fixture.run(lost.server->kill_tree());
        return std::nullopt;
    }
    // Every member has to leave, because the kernel refuses to remove a cgroup that still holds
    // processes. at() throws if the log named fewer than two descendants.
    for (auto member : { root, lost.descendants.at(0), lost.descendants.at(1) })
        if (!testing::move_to_cgroup(*own_dir, member))
            throw std::runtime_error("a member could not leave its cgroup");
    // A cgroup folder goes away by a plain rmdir although it shows control files inside. This
    // works only now that its processes are in the test's own cgroup.
    std::filesystem::remove(*job_dir);
    return lost;
}

TEST_F(Supervised, a_tree_whose_cgroup_vanished_is_judged_by_the_processes_that_can_be_read)
{
    rt::log::Capture capture;
    auto lost = server_that_lost_its_cgroup(*this);
    if (!lost)
        GTEST_SKIP() << "no writable cgroup v2 subtree here, so the job has no cgroup to lose";
    auto& server = lost->server;
    auto count = fixture.run(server->active_count());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 3u) << "the root, its child and the one that left the session";

    ::kill(static_cast<pid_t>(server->pid()), SIGKILL);
    // The signal came from the test and not from kill_tree, so the code is reported: 128 + 9 =
    // 137.
    ASSERT_EQ(fixture.run(server->wait_exit()).value_or(std::nullopt), 137);
    EXPECT_TRUE(fixture.run(server->is_running())) << "two descendants still live";
    count = fixture.run(server->active_count());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 2u);

    // The kill has to find both descendants without the cgroup, including the one outside the
    // server's session, which a signal to the root's process group would miss.
    ASSERT_TRUE(fixture.run(server->kill_tree()));
    for (auto d : lost->descendants)
        EXPECT_TRUE(testing::gone_within(d)) << d;
    EXPECT_FALSE(fixture.run(server->is_running())) << "the tree is down, and says so without its cgroup";
    EXPECT_EQ(fixture.run(server->active_count()).value_or(99), 0u);
    auto const lost_events = capture.events_for("ward_proc::backend");
    // Counts the matching events, since mentions() could only tell that there was at least one.
    // The calls above asked about the tree several times after the folder vanished.
    auto said = std::count_if(lost_events.begin(), lost_events.end(), [](auto const& event) { return event.message.find("cgroup can no longer be read") != std::string::npos; });
    EXPECT_EQ(said, 1) << "a vanished folder is said once";
    EXPECT_FALSE(capture.mentions("reporting it as running"));
}

TEST_F(Supervised, a_tree_whose_cgroup_vanished_is_killed_at_the_first_attempt)
{
    auto lost = server_that_lost_its_cgroup(*this);
    if (!lost)
        GTEST_SKIP() << "no writable cgroup v2 subtree here, so the job has no cgroup to lose";
    // Nothing has asked about the tree since its cgroup went, so this kill is the first call to
    // find the folder missing, and it must succeed without being repeated.
    auto killed = fixture.run(lost->server->kill_tree());
    ASSERT_TRUE(killed) << killed.error().text();
    for (auto d : lost->descendants)
        EXPECT_TRUE(testing::gone_within(d)) << d;
    EXPECT_EQ(fixture.run(lost->server->active_count()).value_or(99), 0u);
}

TEST_F(Supervised, a_running_root_counts_itself_and_its_children)
{
    auto server = launch({ "spawn-sleeper", "hang" });
    // Until the child's line is logged the tree may consist of the root alone, and the count would
    // be 1.
    ASSERT_TRUE(file_contains_within(log_dir / "server.log", "child"));
    auto count = fixture.run(server->active_count());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 2u);
    ASSERT_TRUE(fixture.run(server->kill_tree()));
    EXPECT_EQ(fixture.run(server->active_count()).value_or(99), 0u);
}

TEST_F(Supervised, the_tree_members_are_listed_root_first_and_the_root_leaves_the_list_with_its_exit)
{
    auto server = launch({ "spawn-sleeper", "escape-sleeper", "hang" });
    ASSERT_TRUE(file_contains_within(log_dir / "server.log", "escaped"));
    std::istringstream log { read_text(log_dir / "server.log") };
    std::vector<std::uint32_t> descendants;
    std::string word;
    pid_t pid;
    while (log >> word >> pid)
        descendants.push_back(static_cast<std::uint32_t>(pid));
    ASSERT_EQ(descendants.size(), 2u);
    auto members = fixture.run(server->tree_pids());
    ASSERT_TRUE(members) << members.error().text();
    ASSERT_EQ(members->size(), 3u) << "the root, its child and the one that left the session";
    EXPECT_EQ(members->front(), server->pid());
    std::vector<std::uint32_t> rest(members->begin() + 1, members->end());
    // The members after the root come in ascending order, while the log names them in the order
    // they were started. With a root of 900 and descendants logged as 950 and 940, the list would
    // be 900, 940, 950.
    std::sort(descendants.begin(), descendants.end());
    EXPECT_EQ(rest, descendants);

    ::kill(static_cast<pid_t>(server->pid()), SIGKILL);
    ASSERT_TRUE(fixture.run(server->wait_exit()));
    members = fixture.run(server->tree_pids());
    ASSERT_TRUE(members) << members.error().text();
    // Compared with the same sorted list as before, so the root is gone and the order of the
    // others still holds.
    EXPECT_EQ(*members, descendants) << "an exited root is no member; its descendants still are";
    ASSERT_TRUE(fixture.run(server->kill_tree()));
    // The fallback holds one pid so that a failed call cannot pass for the expected empty list.
    EXPECT_EQ(fixture.run(server->tree_pids()).value_or(std::vector<std::uint32_t> { 1 }), std::vector<std::uint32_t> {});
}

TEST_F(Supervised, subscribers_see_lines_and_samples_come_from_the_snapshot)
{
    // The program sleeps before it prints, which gives the test time to subscribe before the first
    // line.
    auto server = launch({ "sleep", "200", "print", "2", "hello", "hang" });
    EXPECT_EQ(server->start_time(), process_creation_time(server->pid()).value) << "the identity a reattach record stores";
    auto lines = server->subscribe_output();
    auto first = fixture.run(lines.recv());
    ASSERT_TRUE(std::holds_alternative<LogLine>(first));
    EXPECT_EQ(std::get<LogLine>(first).text, "hello 0");
    // The first samples may warm up, or see a snapshot taken before this server started (the root then counts
    // zero); within a few refresh periods the tree shows up.
    std::optional<TreeUsage> usage;
    // A sample that is not available leaves the last usage in place. The loop goes on until one
    // shows memory above zero, so a first answer of zero does not end it.
    ward::testing::eventually([&] {
        if (auto sample = server->sample())
            usage = *sample;
        return usage && usage->memory > 0;
    });
    ASSERT_TRUE(usage) << "the snapshot never answered";
    EXPECT_GT(usage->memory, 0u);
    ASSERT_TRUE(fixture.run(server->kill_tree()));
}

TEST_F(Supervised, dropping_the_handle_leaves_the_server_and_its_log_running)
{
    auto server = launch({ "print", "1", "before", "sleep", "300", "print", "1", "after", "hang" });
    // The pid is copied first because the handle, the other source of it, is about to be
    // destroyed.
    auto pid = static_cast<pid_t>(server->pid());
    server.reset();
    // This line is printed after a sleep that follows the first one. Its arrival in the log shows
    // that the server's output is still being written after the handle is gone.
    EXPECT_TRUE(file_contains_within(log_dir / "server.log", "after 0\n"));
    EXPECT_TRUE(testing::alive(pid));
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(testing::gone_within(pid));
}

} // namespace
} // namespace ward::proc

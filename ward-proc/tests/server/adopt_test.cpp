/*
 * Starts servers through a separate launcher that exits, then has a ProcessBackend take them back
 * from a RuntimeRecord, as after a restart of the program. The fixture builds the records and
 * collects the pids, and each test either adopts a record as it is or alters it to get a refusal
 * or a gone verdict. An adopted server is no child of the test process, so its exit code is known
 * only if a keeper wrote it down. TearDown ends whatever still runs.
 */
#include "support/parked_thread.h"
#include "backend/linux/proc_fs.h"
#include "support/backend_fixture.h"

#include <cstdio>
#include <csignal>
#include <algorithm>
#include <gtest/gtest.h>
#include <ward/testing/launch_elsewhere.h>
#include <thread>
#include <ward/proc/adopt.h>
#include <ward/proc/keeper.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;

// Returns the pid together with the start time in ticks. The pid alone can be reused, so a record
// needs both to name one process.
std::pair<pid_t, std::uint64_t> launch_elsewhere(std::string const& program, std::vector<std::string> const& args, std::vector<std::string> const& options = {})
{
    return ward::testing::launch_elsewhere(WARD_PROC_LAUNCHER, program, args, options);
}

// The member order matters: backend is built from fixture's runtime, so it must be declared after
// it, which also destroys it first.
struct Adoption : ::testing::Test {
    testing::BackendFixture fixture;
    testing::FakeInstall install;
    /// A backend whose sweep watches for strays for `sweep`; what it kills may take the whole shared budget to go.
    ProcessBackend backend_sweeping_for(std::chrono::milliseconds sweep)
    {
        // Only the watch for strays varies with the argument. The waits for the processes to exit
        // and be reaped keep the full budget, so a short sweep does not make a slow machine fail
        // the kill itself.
        return ProcessBackend { fixture.runtime.executor(),
            ProcessBackendSettings { .log = {}, .kill = KillBudget { .empty_wait = sweep, .poll = 20ms, .exit_wait = testing::BackendFixture::kill_budget },
                .root_reap_wait = testing::BackendFixture::kill_budget, .cgroup = CgroupUse::Auto, .keeper = std::filesystem::path(WARD_HOSTWARDEN_KEEPER),
                .keeper_wait = testing::fault_budget } };
    }
    ProcessBackend backend = backend_sweeping_for(testing::BackendFixture::kill_budget);
    ward::testing::TempDir instances { "instances" };
    // A pid has to be added here by whoever launches it, since TearDown ends only the processes on
    // this list.
    std::vector<pid_t> started;

    // Takes each fact that identifies the server as its own argument, so a test can give one that
    // does not match the running process.
    static core::RuntimeRecord record_of(std::uint32_t pid, std::uint64_t tick, std::optional<std::string> boot_id, std::filesystem::path exe,
        std::filesystem::path install_dir)
    {
        core::RuntimeRecord record;
        record.pid = pid;
        record.process_start_time = tick;
        record.boot_id = std::move(boot_id);
        record.exe = std::move(exe);
        record.install_dir = std::move(install_dir);
        return record;
    }
    // The record holds the true pid, start time, boot id, image and folder, so it is adoptable
    // unless a test changes it. With the default argument the server runs until it is ended.
    core::RuntimeRecord launch_server(std::vector<std::string> args = { "hang" })
    {
        auto [pid, tick] = launch_elsewhere(install.exe.string(), args);
        started.push_back(pid);
        return record_of(static_cast<std::uint32_t>(pid), tick, current_boot_id(), install.exe, install.dir.path);
    }
    /// Launched under its keeper, as this program launches a server; the launcher's exit stands for Hostwarden's.
    core::RuntimeRecord launch_kept_server(std::vector<std::string> args)
    {
        // The path is the same for each launch within a test, so kept servers started one after
        // another share it.
        auto status_file = instances.path / "server.exit";
        auto [pid, tick] = launch_elsewhere(install.exe.string(), args, { "--keeper", WARD_HOSTWARDEN_KEEPER, status_file.string() });
        started.push_back(pid);
        auto record = record_of(static_cast<std::uint32_t>(pid), tick, current_boot_id(), install.exe, install.dir.path);
        // This field is what sets a kept server's record apart from a plain one: it tells the
        // adopter where to look for the exit code.
        record.exit_status_file = status_file;
        return record;
    }
    AdoptOutcome adopt(core::RuntimeRecord record, std::filesystem::path install_dir = {}) { return adopt_with(backend, std::move(record), std::move(install_dir)); }
    // The record is taken by value, so a test can adopt the same one again. An empty install_dir
    // leaves the folder in the record to decide.
    AdoptOutcome adopt_with(ProcessBackend& through, core::RuntimeRecord record, std::filesystem::path install_dir = {})
    {
        return fixture.run(through.adopt(std::move(record), std::move(install_dir), 10s));
    }

    // The signal goes to the negative pid, which is the whole process group, so children such as
    // the sleeper end with their server. This relies on each launched program leading its own
    // group.
    void TearDown() override
    {
        // Ended before the install folder goes: a running image that was deleted reads as unreadable, which
        // other tests' process-table checks would rightly refuse.
        for (auto pid : started)
            if (testing::alive(pid))
                ::kill(-pid, SIGKILL);
        // Waiting is a second pass, so all the groups are already dying while the first one is
        // waited for.
        for (auto pid : started)
            testing::gone_within(pid);
    }
};

TEST_F(Adoption, a_server_of_an_earlier_run_is_taken_back_and_its_tree_ended)
{
    // The server forks a sleeper before it hangs, so the kill has to end a tree and not just one
    // process.
    auto record = launch_server({ "spawn-sleeper", "hang" });
    ASSERT_TRUE(testing::alive(static_cast<pid_t>(record.pid))) << "the server must outlive the process that launched it";
    auto outcome = adopt(record);
    ASSERT_TRUE(outcome.adopted());
    auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
    EXPECT_EQ(server.pid(), record.pid);
    EXPECT_EQ(server.start_time(), record.process_start_time);
    EXPECT_TRUE(fixture.run(server.is_running()));
    // Only the root is certain to be there at this moment, hence a lower bound instead of a count
    // of two.
    auto count = fixture.run(server.active_count());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_GE(*count, 1u) << "the adopted root is counted in its job";
    auto members = fixture.run(server.tree_pids());
    ASSERT_TRUE(members) << members.error().text();
    ASSERT_FALSE(members->empty());
    EXPECT_EQ(members->front(), record.pid) << "the adopted root leads the list of its tree";
    // The server forks its sleeper on its own time, so a later scan may hold one more member, never fewer.
    EXPECT_GE(members->size(), *count);
    // The root is put at the front of the list, and it must not appear a second time from the scan
    // of the tree.
    EXPECT_EQ(std::count(members->begin(), members->end(), record.pid), 1);
    auto lines = server.subscribe_output();
    EXPECT_FALSE(lines.try_recv()) << "an adopted server's output belongs to the earlier run";

    auto killed = fixture.run(server.kill_tree());
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(record.pid)));
    EXPECT_FALSE(fixture.run(server.is_running()));
    // A failed call turns into 99, so an error cannot pass for an empty job.
    EXPECT_EQ(fixture.run(server.active_count()).value_or(99), 0u);
    // The exit itself is certain, but a process can only collect the status of its own children,
    // and this server has no keeper. The result is therefore an error and not a made-up code.
    auto code = fixture.run(server.wait_exit());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(),
        "process error: could not reap pid " + std::to_string(record.pid) + ": a later identity probe proved the process exited, but its exit code is unavailable");
}

// The signal goes straight to the server and not through kill_tree, so the exit has to be noticed
// by the watcher that adoption started.
TEST_F(Adoption, an_exit_on_its_own_is_seen_without_a_code)
{
    auto record = launch_server({ "hang" });
    auto outcome = adopt(record);
    ASSERT_TRUE(outcome.adopted());
    auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
    // Ended from outside once adopted, so the exit cannot race the adoption on a slow machine.
    ASSERT_EQ(::kill(static_cast<pid_t>(record.pid), SIGTERM), 0);
    auto code = fixture.run(server.wait_exit());
    ASSERT_FALSE(code);
    EXPECT_NE(code.error().text().find("exit code is unavailable"), std::string::npos);
    EXPECT_FALSE(fixture.run(server.is_running()));
}

// The keeper is the server's parent and can collect its status, which it leaves in a file for a
// later run. The cases change how the server ends and what happens to the keeper before the
// adoption.
TEST_F(Adoption, a_kept_server_taken_back_reports_the_exit_its_keeper_kept)
{
    enum class Before { Nothing, HangUpTheKeeper, KillTheKeeper };
    struct Case {
        char const* name;
        Before before;
        int signal;
        std::optional<int> code; // None: the exit is known without a code.
    };
    // The server's own SIGTERM handler exits with 0. A death by signal is reported the way shells
    // do it, as 128 plus the signal number, so SIGKILL gives 137.
    for (auto const& c : std::vector<Case> {
             { "an in-game shutdown", Before::Nothing, SIGTERM, 0 },
             { "a kill -9", Before::Nothing, SIGKILL, 128 + SIGKILL },
             { "a shutdown after the keeper's terminal hung up", Before::HangUpTheKeeper, SIGTERM, 0 },
             { "a keeper killed before the adoption", Before::KillTheKeeper, SIGTERM, std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        auto ready = instances.path / "ready";
        // The cases share one folder. A marker left by the previous case would let the signal go
        // out before this server's handler is in place.
        std::filesystem::remove(ready);
        auto record = launch_kept_server({ "term-exits", "0", "mark", ready.string(), "hang" });
        auto const pid = static_cast<pid_t>(record.pid);
        // Signalled only once its shutdown handler is in place.
        ASSERT_TRUE(testing::file_contains_within(ready, "\n"));
        // The launcher has exited, so the server's parent in the process table must be the keeper.
        // Its pid is needed both to signal it and to check that it stays out of the member list.
        auto const keeper = os::read_proc_stat(pid).value().ppid;
        ASSERT_EQ(os::read_exe(keeper).value_or("").filename(), keeper_program_name) << "the keeper outlives the run that launched the server";
        if (c.before == Before::HangUpTheKeeper) {
            ASSERT_EQ(::kill(keeper, SIGHUP), 0);
        } else if (c.before == Before::KillTheKeeper) {
            ASSERT_EQ(::kill(keeper, SIGKILL), 0);
            // The kill only takes effect some time later. Once the server has another parent the
            // keeper is really gone, so the adoption cannot find it still at work.
            ward::testing::eventually([&] { return os::read_proc_stat(pid).value().ppid != keeper; });
        }
        auto outcome = adopt(record);
        ASSERT_TRUE(outcome.adopted());
        auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
        EXPECT_TRUE(fixture.run(server.is_running()));
        auto members = fixture.run(server.tree_pids());
        ASSERT_TRUE(members) << members.error().text();
        EXPECT_EQ(std::count(members->begin(), members->end(), static_cast<std::uint32_t>(keeper)), 0) << "the keeper is no member of the tree";
        // The positive pid reaches the server alone, so the keeper stays alive to record the exit.
        ASSERT_EQ(::kill(pid, c.signal), 0);
        auto code = fixture.run(server.wait_exit());
        // With its keeper killed, the server ends like one that never had any: the exit is seen
        // and the code is an error.
        if (c.code) {
            ASSERT_TRUE(code) << code.error().text();
            EXPECT_EQ(*code, *c.code);
        } else {
            ASSERT_FALSE(code);
            EXPECT_NE(code.error().text().find("exit code is unavailable"), std::string::npos);
        }
        EXPECT_FALSE(fixture.run(server.is_running()));
    }
}

// wait_exit has two ways to give no code. Here the call succeeds with an empty optional, because
// the adopter asked for the end itself; an adopted server without a keeper gives an error instead.
TEST_F(Adoption, a_kept_server_ended_by_its_adopter_reports_no_code)
{
    auto record = launch_kept_server({ "hang" });
    auto outcome = adopt(record);
    ASSERT_TRUE(outcome.adopted());
    auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
    auto killed = fixture.run(server.kill_tree());
    ASSERT_TRUE(killed) << killed.error().text();
    auto code = fixture.run(server.wait_exit());
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, std::nullopt) << "a requested kill reports no code, as for a server of this run";
}

// One running server serves for most of the altered records. Refused means that a live process
// holds the pid but does not match; gone means that the recorded server cannot be running any
// more.
TEST_F(Adoption, refusals_and_gone_verdicts)
{
    auto record = launch_server();
    rt::log::Capture capture;

    auto recycled = record;
    // A start time one tick off stands for a pid that was given to another process after the
    // server ended.
    recycled.process_start_time += 1;
    auto refused = adopt(recycled);
    ASSERT_TRUE(refused.refused());
    EXPECT_EQ(std::get<AdoptOutcome::Refused>(refused.value).text,
        "a process is running under pid " + std::to_string(record.pid) + ", but Hostwarden could not confirm it is the server it launched from "
            + install.dir.path.string() + " (its image path could not be read, or it does not resolve to a server binary inside that folder)");

    ward::testing::TempDir other_install { "other-install" };
    auto elsewhere = record;
    elsewhere.install_dir = other_install.path;
    EXPECT_TRUE(adopt(elsewhere).refused()) << "a server of another install is not this record's";

    auto other_boot = record;
    // The pid and the start time still match, yet the verdict is gone and not refused, because no
    // process outlives the boot it was started in.
    other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
    EXPECT_TRUE(adopt(other_boot).gone());

    // This process is alive and its pid and start time are true, but its image is not the
    // server's, so only the image check can turn it down.
    auto [helper_pid, helper_tick] = launch_elsewhere(testing::helper(), { "hang" });
    started.push_back(helper_pid);
    auto other_image = record;
    other_image.pid = static_cast<std::uint32_t>(helper_pid);
    other_image.process_start_time = helper_tick;
    auto foreign = adopt(other_image);
    EXPECT_TRUE(foreign.refused()) << foreign.gone();
    EXPECT_TRUE(testing::alive(helper_pid)) << "a refused process is left alone";

    // Pid 0 names no server process, so such a record is gone without anything to compare.
    EXPECT_TRUE(adopt(record_of(0, 1, {}, install.exe, install.dir.path)).gone());
    // After all these verdicts the server itself must still run: turning down a record does not
    // touch the process behind it.
    EXPECT_TRUE(testing::alive(static_cast<pid_t>(record.pid)));
    EXPECT_TRUE(capture.mentions("the running process is not the server this record describes"));
}

TEST_F(Adoption, a_record_without_an_install_folder_is_proven_against_the_instances_folder)
{
    auto record = launch_server();
    // With no folder in the record, the one passed to adopt takes its place. The wrong folder is
    // tried first, which also shows that a refusal does not hinder a later adoption.
    record.install_dir.clear();
    ward::testing::TempDir other_install { "other-install" };
    EXPECT_TRUE(adopt(record, other_install.path).refused()) << "the folder given decides";
    auto outcome = adopt(record, install.dir.path);
    ASSERT_TRUE(outcome.adopted());
    auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
    EXPECT_TRUE(fixture.run(server.kill_tree()));
}

// The launch succeeds and the server ends at once, so the record is complete but its process has
// exited.
TEST_F(Adoption, a_pid_that_is_free_is_gone)
{
    auto record = launch_server({ "exit", "0" });
    ASSERT_TRUE(testing::gone_within(static_cast<pid_t>(record.pid)));
    // Whether its new parent has reaped it yet or not, an exited process is gone.
    EXPECT_TRUE(adopt(record).gone());
}

TEST_F(Adoption, a_recorded_pid_that_now_names_a_thread_is_gone)
{
    // Linux takes thread ids from the same numbers as pids, so a reused number can belong to a
    // thread and still look alive to a plain check by id.
    testing::ParkedThread thread;
    rt::log::Capture capture;
    auto outcome = adopt(record_of(static_cast<std::uint32_t>(thread.tid()), 1, current_boot_id(), install.exe, install.dir.path));
    EXPECT_TRUE(outcome.gone()) << (outcome.refused() ? std::get<AdoptOutcome::Refused>(outcome.value).text : "");
    // A free pid gives the same verdict, so the log line is needed to show that the thread was
    // recognised.
    EXPECT_TRUE(capture.mentions("the recorded id now names a thread, not a process"));
}

TEST_F(Adoption, releasing_the_handle_leaves_the_server_running)
{
    auto record = launch_server();
    rt::log::Capture capture;
    {
        // The outcome owns the process handle, so leaving this block releases it.
        auto outcome = adopt(record);
        ASSERT_TRUE(outcome.adopted());
    }
    // The watcher stops on its own time after the release, hence a wait and not an immediate
    // check.
    EXPECT_TRUE(capture.wait_for_mention("no longer supervising this adopted process; stopping the wait", testing::fault_budget)) << "the exit watcher ends with its handle";
    EXPECT_TRUE(testing::alive(static_cast<pid_t>(record.pid)));
    auto again = adopt(record);
    EXPECT_TRUE(again.adopted()) << "the server can be taken back again";
}

// Both servers run the same image from the same folder but were launched apart, so the second is
// no part of the adopted tree. The kill ends its own tree and still returns an error, because a
// server is left in the folder.
TEST_F(Adoption, another_server_of_the_same_install_keeps_the_kill_unverified)
{
    auto record = launch_server();
    auto stranger = launch_server();
    // The stranger stays whatever the budget: a short one only shortens the test.
    auto sweeping_briefly = backend_sweeping_for(300ms);
    // The sweep keeps looking until its time is up, so the 300ms given to this backend is also the
    // figure in the error text.
    auto outcome = adopt_with(sweeping_briefly, record);
    ASSERT_TRUE(outcome.adopted());
    auto& server = *std::get<AdoptOutcome::Adopted>(outcome.value).process;
    rt::log::Capture capture;
    auto killed = fixture.run(server.kill_tree());
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text(), "process error: kill unverified: the adopted job object is empty but 1 server process(es) under "
            + install.dir.path.string() + " survived the sweep after 300ms");
    // The cause lets a caller recognise an unverified kill without reading the message.
    EXPECT_TRUE(killed.error().has_cause(core::ErrorCause::KillUnverified));
    EXPECT_TRUE(capture.mentions("a server process is running out of this install directory and is not part of the tree Hostwarden just ended; "
                                 "it is being left alone, and this stop cannot be reported as clean while it is there"));
    EXPECT_TRUE(testing::alive(static_cast<pid_t>(stranger.pid))) << "a process outside the tree is never ended";
    EXPECT_FALSE(testing::alive(static_cast<pid_t>(record.pid)));
}

} // namespace
} // namespace ward::proc

/*
 * Checks that a scripted process control gives the outcomes an actor must handle: exits, kills,
 * process counts, lookups and adoptions. A test works with two ends of one server: the process
 * object that an actor would own, and the shared server handle through which the test makes it
 * exit, print or answer. A queued answer serves one call, and the default outcome applies again
 * after it. The first test starts its own runtime because its wait must already be pending when
 * the exit arrives; the others run one coroutine at a time to its end.
 */
#include "fakes/fake_support.h"

#include <gtest/gtest.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/mailbox.h>
#include <ward/testing/eventually.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/run.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using ward::testing::FakeProcessControl;
using ward::testing::FakeServer;

/// An actor's wait: its mailbox, its server's exit, then its phase deadline.
boost::asio::awaitable<std::optional<std::size_t>> next_event(rt::MailboxReceiver<int>& mailbox, proc::ExitWatch& exit, rt::Deadline deadline)
{
    co_return co_await rt::first_ready(mailbox, exit, deadline);
}

// Ownership of the process passes to the caller. A failed spawn is not handled here, since the
// tests script none.
boost::asio::awaitable<std::unique_ptr<proc::ServerProcess>> spawn_one(proc::ProcessControl& control)
{
    proc::LaunchSpec spec;
    spec.program = "/srv/pal/PalServer.sh";
    auto process = co_await control.spawn(std::move(spec));
    co_return std::move(process).value();
}

TEST(FakeProcessControl, a_scripted_exit_wakes_first_ready_beside_the_mailbox)
{
    // Inside ward::instance, testing:: finds ward::instance::testing first, so the fakes have to
    // be spelled ward::testing::.
    testing::Runtime runtime;
    FakeProcessControl control;
    auto process = runtime.start(spawn_one(control)).get();
    auto server = control.servers().at(0);
    EXPECT_EQ(process->pid(), server->pid());
    EXPECT_EQ(control.launches().at(0).program, "/srv/pal/PalServer.sh");

    // The sender is kept but never used, so the mailbox stays open and idle and cannot be what
    // ends the wait.
    auto [commands, mailbox] = rt::make_mailbox<int>(4);
    auto exit = process->exit_watch();
    rt::ManualClock clock;
    auto woke = runtime.start(next_event(mailbox, exit, rt::Deadline::in(clock, 1h)));
    // The wait runs on the runtime's worker thread. One waiter on the manual clock shows that the
    // deadline is armed, so the exit below has to wake a pending wait instead of being found at
    // its start.
    ASSERT_TRUE(ward::testing::eventually([&] { return clock.waiters() == 1; })) << "the wait never began";
    server->exit_with(3);
    // The index follows the argument order of first_ready: mailbox 0, exit 1, deadline 2.
    EXPECT_EQ(woke.get(), 1u) << "the exit, while the mailbox is idle and the deadline far";
    EXPECT_EQ(exit.state().reported_code, 3);
    auto code = ward::testing::run(process->wait_exit());
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_FALSE(ward::testing::run(process->is_running()));
}

TEST(FakeProcessControl, kill_tree_answers_as_scripted)
{
    FakeProcessControl control;
    auto server = control.new_server();
    // Queued for one call only: the first kill_tree takes this failure, and the second finds the
    // queue empty and succeeds.
    server->kill_answers.push(core::fail(ward::testing::kill_unverified("job object terminated but 1 process(es) were still in it after 10s")));
    std::unique_ptr<proc::ServerProcess> owned = std::make_unique<ward::testing::FakeServerProcess>(server);
    auto& process = *owned;

    auto unverified = ward::testing::run(process.kill_tree());
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().text(), "process error: kill unverified: job object terminated but 1 process(es) were still in it after 10s");
    EXPECT_TRUE(ward::testing::run(process.is_running())) << "an unverified kill leaves the server running";
    EXPECT_FALSE(server->exit_state().exited);

    EXPECT_TRUE(ward::testing::run(process.kill_tree())) << "unscripted kills succeed";
    EXPECT_FALSE(ward::testing::run(process.is_running()));
    auto code = ward::testing::run(process.wait_exit());
    ASSERT_TRUE(code);
    // The outer result is a success and the inner optional is empty, which sets a requested kill
    // apart from an exit with code 0.
    EXPECT_EQ(*code, std::nullopt) << "a requested kill reports no code";
    // The unverified attempt counts as well: 1 failed + 1 successful = 2.
    EXPECT_EQ(server->kills(), 2u);

    // Destroying the process object is what marks the server as released; the test's own handle
    // stays valid to read it.
    owned.reset();
    EXPECT_TRUE(server->released());
}

TEST(FakeProcessControl, the_active_count_follows_the_tree_unless_scripted)
{
    FakeProcessControl control;
    auto server = control.new_server();
    ward::testing::FakeServerProcess process { server };
    // The fallback 99 matches none of the expected counts, so a failed count shows up as a
    // mismatch.
    EXPECT_EQ(ward::testing::run(process.active_count()).value_or(99), 1u) << "the root";
    server->set_descendants_alive(true);
    // The root leaves the count while the descendant stays: 0 + 1 = 1. Clearing the descendant
    // below brings it to 0.
    server->exit_with(0);
    EXPECT_EQ(ward::testing::run(process.active_count()).value_or(99), 1u) << "a descendant outlived the root";
    server->set_descendants_alive(false);
    EXPECT_EQ(ward::testing::run(process.active_count()).value_or(99), 0u);
    // The tree is empty by now and would count as 0, so the error below can only come from the
    // script.
    server->count_answers.push(core::fail(ward::testing::count_unreadable(server->pid())));
    auto unreadable = ward::testing::run(process.active_count());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().has_cause(core::ErrorCause::KillUnverified));
}

TEST(FakeProcessControl, exits_read_like_the_real_handles)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*exit)(FakeServer&);
        bool descendants_alive;
        // True for an unobserved exit, where nothing proves the root gone, and for a root that
        // exited but left a descendant alive.
        bool running;
        std::optional<std::string> error;
    };
    Case const cases[] = {
        { "own exit", [](FakeServer& s) { s.exit_with(0); }, false, false, std::nullopt },
        { "own exit, tree alive", [](FakeServer& s) { s.exit_with(0); }, true, true, std::nullopt },
        { "adopted exit", [](FakeServer& s) { s.exit_without_code(); }, false, false,
            "process error: could not reap pid 4000: a later identity probe proved the process exited, but its exit code is unavailable" },
        { "unobserved exit", [](FakeServer& s) { s.exit_unobserved(); }, false, true,
            "process error: could not reap pid 4000: the process has not been proven to exit and may still be running" },
    };
    for (auto const& c : cases) {
        // A new control for each case keeps state from carrying over, and lets the expected texts
        // name the same pid 4000.
        FakeProcessControl control;
        auto server = control.new_server();
        ward::testing::FakeServerProcess process { server };
        server->set_descendants_alive(c.descendants_alive);
        c.exit(*server);
        EXPECT_EQ(ward::testing::run(process.is_running()), c.running || c.descendants_alive) << c.name;
        auto code = ward::testing::run(process.wait_exit());
        if (c.error) {
            ASSERT_FALSE(code) << c.name;
            EXPECT_EQ(code.error().text(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(code) << c.name;
        }
    }
}

TEST(FakeProcessControl, find_and_adopt_answer_as_scripted_and_are_recorded)
{
    FakeProcessControl control;
    // An unscripted lookup succeeds and finds nothing, which is not the same as failing.
    EXPECT_EQ(ward::testing::run(control.find_running_server("/srv/pal")).value(), std::nullopt);
    control.find_answers.push(std::optional<std::uint32_t> { 4321 });
    EXPECT_EQ(ward::testing::run(control.find_running_server("/srv/pal")).value(), 4321u);
    EXPECT_EQ(control.finds().size(), 2u);

    core::RuntimeRecord record;
    record.pid = 4321;
    // Without a script the adoption reports the recorded process as gone, so a test must queue a
    // refusal or a survivor to get one.
    EXPECT_TRUE(ward::testing::run(control.adopt(record, "/srv/pal", 30s)).gone());
    control.adopt_answers.push(proc::AdoptOutcome::Refused { "not ours" });
    auto refused = ward::testing::run(control.adopt(record, "/srv/pal", 30s));
    ASSERT_TRUE(refused.refused());
    EXPECT_EQ(std::get<proc::AdoptOutcome::Refused>(refused.value).text, "not ours");

    auto survivor = control.new_server();
    // Queuing a server handle makes the adoption succeed with a process bound to that server, so
    // the test can still steer it through survivor.
    control.adopt_answers.push(survivor);
    auto adopted = ward::testing::run(control.adopt(record, "/srv/pal", 30s));
    ASSERT_TRUE(adopted.adopted());
    // This reference borrows from adopted, which has to stay alive for the rest of the test.
    auto& process = *std::get<proc::AdoptOutcome::Adopted>(adopted.value).process;
    EXPECT_EQ(process.pid(), survivor->pid());
    // Adoptions are recorded whatever their outcome: gone is 0, refused is 1, and this adopted one
    // is 2.
    EXPECT_EQ(control.adoptions().at(2).record.pid, 4321u);
    EXPECT_EQ(control.adoptions().at(2).install_dir, "/srv/pal");

    // Subscribing comes before the print, and the line is then taken without waiting, so print
    // must have delivered it by the time it returns.
    auto lines = process.subscribe_output();
    survivor->print("Setting breakpad minidump AppID = 2394010");
    auto line = lines.try_recv();
    ASSERT_TRUE(line && std::holds_alternative<proc::LogLine>(*line));
    EXPECT_EQ(std::get<proc::LogLine>(*line).text, "Setting breakpad minidump AppID = 2394010");
}

} // namespace
} // namespace ward::instance

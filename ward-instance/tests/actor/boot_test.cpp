#include "actor/actor_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ward/api/error.h>
#include <ward/instance/actor/boot.h>
#include <ward/instance/actor/kill.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::ControlOp;
using ward::testing::FakeServer;
using Kind = proc::ListenerVerdict::Kind;

core::ServerMetrics counters(std::optional<double> fps, std::optional<double> frametime = std::nullopt)
{
    core::ServerMetrics metrics;
    metrics.serverfps = fps;
    metrics.serverframetime = frametime;
    return metrics;
}

core::CoreErrorOr<core::ServerInfo> info_answer(std::string version = "v0.3.11.58000")
{
    return core::ServerInfo { .version = std::move(version), .servername = "Alpha World", .description = "", .worldguid = "", .extra = {} };
}

core::CoreError refused() { return api::to_core_error(api::Error::connection_refused()); }

/// A launched fake server in Starting, with its reattach record on disk.
struct BootBench {
    ActorBench bench;
    std::shared_ptr<FakeServer> server;

    static ActorPolicy boot_policy()
    {
        auto policy = testing::short_policy();
        policy.boot_timeout = 20s; // Room for several 2 s pauses.
        return policy;
    }
    explicit BootBench(ActorPolicy policy = boot_policy())
        : bench(ActorBench::Options { .initial = InstanceState::starting(), .policy = std::move(policy) })
    {
        server = bench.give_live_server();
        ward::testing::write_text(record_path(), "{}");
    }
    std::filesystem::path record_path() const { return bench.data.path / "instances" / (bench.actor->instance + ".runtime"); }
    std::size_t calls(ControlOp op) const
    {
        std::size_t n = 0;
        for (auto const& call : bench.control->calls())
            n += call.op == op;
        return n;
    }
    bool settle(bool restarting = false)
    {
        return ward::testing::run_with_manual_time(bench.clock, 10ms, settle_launch(*bench.actor, restarting));
    }
    std::vector<note::TransitionUnconfirmed> warm_up_notes()
    {
        std::vector<note::TransitionUnconfirmed> out;
        for (auto const& n : bench.drain_notes())
            if (auto const* unconfirmed = n.get_if<note::TransitionUnconfirmed>())
                out.push_back(*unconfirmed);
        return out;
    }
};

TEST(WarmUpSentinel, counters_that_hold_it_and_counters_that_do_not)
{
    auto const nan = std::numeric_limits<double>::quiet_NaN();
    auto const inf = std::numeric_limits<double>::infinity();
    struct Case {
        char const* name;
        core::ServerMetrics metrics;
        bool warming;
    };
    auto with_average = [](nlohmann::json average) {
        auto metrics = counters(30.0, 16.6);
        metrics.extra["serverfpsaverage"] = std::move(average);
        return metrics;
    };
    std::vector<Case> cases {
        { "fps -1", counters(-1.0), true },
        { "fps 0 and frame time 0.0", counters(0.0, 0.0), false },
        { "no tested counter at all", counters(std::nullopt), false },
        { "negative zero", counters(-0.0, -0.0), false },
        { "frame time NaN", counters(60.0, nan), true },
        { "fps infinite", counters(inf), true },
        { "average as a string", with_average("-1"), false },
        { "average -1", with_average(-1), true },
        { "average an integer", with_average(58), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(metrics_still_warming_up(c.metrics), c.warming) << c.name;
}

TEST(SettleLaunch, a_server_that_answers_and_is_warm_at_once_is_running_after_one_request_of_each_kind)
{
    BootBench b;
    b.bench.control->answers.metrics.push(counters(60.0, 16.6));
    auto const started = b.bench.clock.now();
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.bench.state(), InstanceState::running(Health::Healthy));
    EXPECT_EQ(b.bench.control->calls(), (std::vector<ward::testing::ControlCall> { { ControlOp::Info, {} }, { ControlOp::Metrics, {} } }));
    EXPECT_EQ(b.bench.clock.now(), started) << "no pause";
    auto lookups = b.bench.processes->listener_lookups();
    ASSERT_EQ(lookups.size(), 2u) << "the port's listener is judged before each request";
    EXPECT_EQ(lookups[0], (ward::testing::ListenerCall { 8212, { b.server->pid() } }));
    EXPECT_TRUE(b.bench.actor->install_permit);
}

TEST(SettleLaunch, nothing_is_sent_while_nobody_or_an_unprovable_owner_listens)
{
    BootBench b;
    b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::NoListener, "nothing listens on port 8212"));
    b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::Unknown, "a table line did not read"));
    rt::log::Capture capture;
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.bench.state(), InstanceState::running());
    EXPECT_EQ(b.calls(ControlOp::Info), 1u) << "only the third poll, with the tree holding the port, asks";
    EXPECT_TRUE(capture.mentions("boot probe not ready yet"));
}

// In an automatic restart too: a stranger on the port is not a crash of our server, so the crash handling is not
// asked (it would count it, and latch the crash loop on the third), and the state names the stranger.
TEST(SettleLaunch, a_stranger_on_the_rest_port_never_gets_a_request_and_the_start_ends_broken_with_the_tree_killed)
{
    for (bool restarting : { false, true }) {
        SCOPED_TRACE(restarting);
        BootBench b;
        b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::OtherOwner, "user 1000 listens on 0.0.0.0:8212"));
        rt::log::Capture capture;
        EXPECT_TRUE(b.settle(restarting)) << "the start is settled here, not handed to the crash handling";
        EXPECT_TRUE(b.bench.control->calls().empty()) << "no request, so no admin password, went to the stranger";
        EXPECT_EQ(b.server->kills(), 1u);
        EXPECT_FALSE(b.bench.actor->live_process);
        EXPECT_TRUE(capture.mentions("the REST port is held by a process outside this server's tree"));
        EXPECT_EQ(capture.mentions("the automatic restart found a stranger on the REST port; not counted as a crash"), restarting);
        auto const state = b.bench.state();
        auto const* broken = state.get_if<state::Broken>();
        ASSERT_TRUE(broken) << state.text();
        EXPECT_TRUE(broken->reason.starts_with("something outside this server's process tree is listening on its REST port 8212 (a process of user "))
            << broken->reason;
        EXPECT_TRUE(broken->reason.ends_with("Free the port (or give this instance a different one), then start the instance again.")) << broken->reason;
        EXPECT_FALSE(std::filesystem::exists(b.record_path()));
        EXPECT_EQ(b.bench.handle->install_permits->available(), 1u);
    }
}

TEST(ListenerHolderText, names_the_process_its_pid_and_its_account_or_only_the_account)
{
    EXPECT_EQ(listener_holder_text(proc::ListenerHolder { .pid = 4242, .uid = 65534, .user = "nobody", .process = "python3" }), "python3, pid 4242, user nobody");
    EXPECT_EQ(listener_holder_text(proc::ListenerHolder { .pid = std::nullopt, .uid = 1001, .user = "1001", .process = "a process" }), "a process of user 1001");
    EXPECT_EQ(foreign_listener_reason(49302, "python3, pid 4242, user nobody"),
        "something outside this server's process tree is listening on its REST port 49302 (python3, pid 4242, user nobody), so Hostwarden could not "
        "tell its own server's answers from a stranger's and did not send it the admin password. Free the port (or give this instance a different "
        "one), then start the instance again.");
}

TEST(SettleLaunch, a_stranger_that_takes_the_port_during_the_warm_up_ends_it_the_same_way)
{
    BootBench b;
    b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::OwnedByTree));
    b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::OwnedByTree));
    b.bench.processes->listener_answers.push(ward::testing::listener_verdict(Kind::OtherOwner, "user 0 listens on 127.0.0.1:8212"));
    b.bench.control->answers.metrics.set_default(counters(-1.0));
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.calls(ControlOp::Metrics), 1u) << "the first warm-up poll asked; the second found the stranger and did not";
    EXPECT_TRUE(b.bench.state().is<state::Broken>());
    EXPECT_EQ(b.server->kills(), 1u);
}

TEST(SettleLaunch, a_stop_during_the_boot_probe_ends_the_start_without_running_and_is_parked)
{
    BootBench b;
    b.bench.control->answers.info.set_default(core::fail(refused()));
    ASSERT_EQ(b.bench.handle->try_send(command::SetAutoRestart { .enabled = false }), rt::SendStatus::Sent);
    ASSERT_EQ(b.bench.handle->try_send(command::StopGraceful {}), rt::SendStatus::Sent);
    ASSERT_EQ(b.bench.handle->try_send(command::Start {}), rt::SendStatus::Sent);
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.bench.state(), InstanceState::starting());
    ASSERT_EQ(b.bench.actor->parked.size(), 2u) << "taken up to the stop, in order";
    EXPECT_TRUE(b.bench.actor->parked[0].is<command::SetAutoRestart>());
    EXPECT_TRUE(b.bench.actor->parked[1].is<command::StopGraceful>());
    EXPECT_EQ(b.bench.actor->mailbox.size(), 1u) << "what came after the stop stays in the mailbox";
    EXPECT_EQ(b.bench.handle->received_commands(), 2u);
    EXPECT_TRUE(b.bench.actor->live_process);
}

TEST(SettleLaunch, a_setting_during_the_boot_probe_is_parked_and_the_start_goes_on)
{
    BootBench b;
    b.bench.control->answers.info.push(core::fail(refused()));
    ASSERT_EQ(b.bench.handle->try_send(command::SetAutoRestart { .enabled = false }), rt::SendStatus::Sent);
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.bench.state(), InstanceState::running());
    ASSERT_EQ(b.bench.actor->parked.size(), 1u);
    EXPECT_TRUE(b.bench.actor->parked[0].is<command::SetAutoRestart>());
    EXPECT_EQ(b.calls(ControlOp::Info), 2u);
}

TEST(SettleLaunch, a_command_waiting_during_the_warm_up_ends_it_running_with_a_note_and_is_left_in_the_mailbox)
{
    BootBench b;
    b.bench.control->answers.metrics.set_default(counters(-1.0));
    auto hang = b.bench.control->answers.metrics.push_hang(counters(-1.0));
    // The command arrives while the first warm-up request is in flight.
    auto send_then_release = [](ActorHandle& handle, ward::testing::Release release, ward::testing::Script<core::CoreErrorOr<core::ServerMetrics>>& script)
        -> boost::asio::awaitable<void> {
        auto calls = script.watch_calls();
        while (script.calls() == 0)
            (void)co_await rt::first_ready(calls);
        (void)handle.try_send(command::SetRssThreshold { .mb = 4096 });
        release.release();
    };
    auto work = [](BootBench& b, boost::asio::awaitable<void> helper) -> boost::asio::awaitable<bool> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(helper), boost::asio::detached);
        co_return co_await settle_launch(*b.bench.actor, false);
    };
    auto helper = send_then_release(*b.bench.handle, hang, b.bench.control->answers.metrics);
    EXPECT_TRUE(ward::testing::run_with_manual_time(b.bench.clock, 10ms, work(b, std::move(helper))));
    EXPECT_EQ(b.bench.state(), InstanceState::running());
    EXPECT_EQ(b.bench.actor->mailbox.size(), 1u) << "the warm-up only looks";
    EXPECT_EQ(b.calls(ControlOp::Metrics), 1u);
    auto notes = b.warm_up_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].why.find("because another command was waiting to run"), std::string::npos);
}

TEST(SettleLaunch, counters_that_never_leave_the_sentinel_are_running_after_the_window_with_a_note)
{
    BootBench b;
    b.bench.control->answers.metrics.set_default(counters(-1.0));
    auto const started = b.bench.clock.now();
    rt::log::Capture capture;
    EXPECT_TRUE(b.settle());
    EXPECT_EQ(b.bench.state(), InstanceState::running());
    EXPECT_GE(b.bench.clock.now() - started, warm_up_window);
    EXPECT_EQ(b.calls(ControlOp::Metrics), 15u) << "one request per 2 s slot of the 30 s window";
    auto notes = b.warm_up_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].why, "the server answered its REST API but never reported live performance counters within 30s, so Hostwarden could not confirm "
                            "it finished warming up. It is being reported as running; if players cannot join yet, give it another moment.");
    EXPECT_TRUE(capture.mentions("the server answered the REST API but its counters never left the warm-up sentinel within 30s; publishing Running anyway"));
}

TEST(SettleLaunch, a_server_that_dies_while_its_port_answers_is_an_exit)
{
    for (bool restarting : { false, true }) {
        SCOPED_TRACE(restarting);
        BootBench b;
        b.bench.control->answers.info.push(info_answer("v9.9-other"));
        b.server->exit_with(1);
        rt::log::Capture capture;
        EXPECT_EQ(b.settle(restarting), !restarting);
        auto events = capture.events_for("ward_core::actor::machine");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].message, "the control plane answered but our own server process is gone; something else is holding this instance's REST port");
        EXPECT_EQ(events[0].field("version"), "v9.9-other");
        EXPECT_EQ(b.server->kills(), 0u);
        if (restarting) {
            EXPECT_TRUE(b.bench.actor->live_process) << "left for the crash handling";
            EXPECT_EQ(b.bench.state(), InstanceState::starting());
        } else {
            EXPECT_FALSE(b.bench.actor->live_process);
            EXPECT_EQ(b.bench.state(), InstanceState::broken("the server process exited during startup (exit code 1)"));
            EXPECT_FALSE(std::filesystem::exists(b.record_path()));
        }
    }
}

TEST(SettleLaunch, a_server_that_never_answers_is_killed_and_broken_with_the_boot_deadline)
{
    auto policy = testing::short_policy();
    policy.boot_timeout = 7s;
    {
        BootBench b { policy };
        b.bench.control->answers.info.set_default(core::fail(refused()));
        auto const started = b.bench.clock.now();
        EXPECT_TRUE(b.settle());
        EXPECT_EQ(b.bench.state(), InstanceState::broken("the server did not answer the REST API within 7s"));
        EXPECT_EQ(b.server->kills(), 1u);
        EXPECT_FALSE(b.bench.actor->live_process);
        EXPECT_EQ(b.calls(ControlOp::Info), 4u) << "at once, then every 2 s until the deadline";
        EXPECT_LT(b.bench.clock.now() - started, 7s + 100ms);
    }
    {
        BootBench b { policy };
        b.bench.control->answers.info.set_default(core::fail(refused()));
        EXPECT_FALSE(b.settle(true)) << "a relaunch that stayed silent is another crash";
        EXPECT_FALSE(b.bench.actor->live_process);
    }
    {
        BootBench b { policy };
        b.bench.control->answers.info.set_default(core::fail(refused()));
        b.server->kill_answers.push(core::fail(ward::testing::kill_unverified("x")));
        b.server->kill_answers.push(core::fail(ward::testing::kill_unverified("x")));
        EXPECT_TRUE(b.settle(true));
        EXPECT_TRUE(b.bench.actor->stuck_tree);
        EXPECT_TRUE(b.bench.state().is<state::Broken>());
        EXPECT_TRUE(std::filesystem::exists(b.record_path())) << "the next launch of Hostwarden must still find the tree";
    }
}

TEST(SettleLaunch, a_refused_admin_password_ends_the_start_at_the_first_answer_broken_with_the_remedy_even_when_restarting)
{
    for (bool const restarting : { false, true }) {
        SCOPED_TRACE(restarting ? "restarting" : "first start");
        BootBench b; // A boot deadline of 20 s: a start that waited for it would have paused between polls.
        b.bench.control->answers.info.set_default(core::fail(api::to_core_error(api::Error::bad_password())));
        auto const started = b.bench.clock.now();
        EXPECT_TRUE(b.settle(restarting)) << "a restart would be refused the same way, so it is not counted as another crash";
        EXPECT_EQ(b.bench.state(), InstanceState::broken(password_refused_reason()));
        EXPECT_EQ(b.calls(ControlOp::Info), 1u);
        EXPECT_EQ(b.bench.clock.now(), started) << "no pause, no waiting for the deadline";
        EXPECT_EQ(b.server->kills(), 1u) << "a server Hostwarden cannot sign in to is not left running";
        EXPECT_FALSE(b.bench.actor->live_process);
        EXPECT_FALSE(std::filesystem::exists(b.record_path()));
    }
}

TEST(SettleLaunch, a_request_that_hangs_is_abandoned_at_the_per_poll_budget)
{
    BootBench b;
    auto hang = b.bench.control->answers.info.push_hang(info_answer());
    b.bench.actor->policy.boot_timeout = 20s;
    rt::log::Capture capture;
    EXPECT_TRUE(b.settle());
    EXPECT_TRUE(capture.mentions("the boot probe ran out of its per-poll budget"));
    EXPECT_EQ(b.bench.state(), InstanceState::running());
    EXPECT_EQ(b.calls(ControlOp::Info), 2u);
}

} // namespace
} // namespace ward::instance

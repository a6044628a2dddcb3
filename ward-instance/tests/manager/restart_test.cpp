/*
 * Checks restart_instance against an actor that reacts only as the test scripts it. A case
 * registers the instance with a starting state and a script, runs the restart to its end on one
 * io_context, then reads the answer, the commands the actor took and the log. The answer is true
 * when a Start followed the drain, false when the restart sent nothing or gave way to another
 * command, and otherwise an error. The manual clock moves 100ms whenever nothing else can run, so
 * the scripted one-second steps pass in a fixed order without real waiting.
 */
#include "manager/scripted_actor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/restart.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/held_port.h>

namespace ward::instance::restart_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::ActorScript;
using testing::Reaction;

core::InstanceId const alpha_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

// Compared for equality with whole log messages, so a change of wording in the restart makes the
// counts below zero.
constexpr std::string_view took_over = "restart stopped at the stop: another command was issued while it was draining";

/// A UDP socket on 127.0.0.1 that the test holds, with the port the kernel gave it.
struct HeldPort {
    rt::UniqueFd fd;
    std::uint16_t port { 0 };
};

HeldPort hold_udp_port()
{
    rt::UniqueFd fd { ::socket(AF_INET, SOCK_DGRAM, 0) };
    // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then writes
    // the chosen port back into the same struct.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The descriptor travels with the port number because closing it would free the port for
    // anyone.
    return { std::move(fd), ntohs(address.sin_port) };
}

/// One instance in a manager on one io_context and a manual clock, its actor scripted; its three ports are free for
/// the start check and held by the bench, so that nobody takes them before the check runs.
struct RestartBench {
    ward::testing::HeldUdpPort game_port;
    ward::testing::HeldUdpPort query_port;
    ward::testing::HeldTcpPort rest_port;
    // Declared before the io_context and so destroyed after it; the manager and the scripted actor
    // both keep a plain pointer to this clock.
    rt::ManualClock clock;
    boost::asio::io_context io;
    rt::log::Capture capture;
    std::shared_ptr<InstanceManager> manager;
    core::InstanceSpec spec;
    std::optional<testing::ScriptedActor> actor;

    RestartBench()
    {
        ManagerServices services;
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(io.get_executor(), std::move(services));
        spec.id = alpha_id;
        spec.slug = "alpha";
        spec.ports = { game_port.port(), query_port.port(), rest_port.port() };
    }

    // Finish any change to `spec` before calling this, since the registry entry is built from it
    // here. The actor is only queued on `io` and takes its first step once restart() drives the
    // context.
    void add(InstanceState initial, ActorScript script = {})
    {
        actor.emplace(testing::start_scripted_actor(io.get_executor(), clock, std::move(initial), std::move(script)));
        register_handle(actor->handle);
    }
    void register_handle(ActorHandle handle)
    {
        auto held = manager->lock_entries();
        held.entries().emplace(spec.id, InstanceEntry { spec, std::move(handle) });
    }

    core::CoreErrorOr<bool> restart(core::InstanceId id = alpha_id) { return testing::drive(io, clock, 100ms, restart_instance(manager, id)); }
    // Needs an earlier add(); with register_handle alone `actor` is empty.
    std::vector<CommandKind> taken() const { return actor->taken->kinds(); }
    std::size_t logged(std::string_view message) const
    {
        auto const events = capture.events();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto const& event) { return event.message == message; }));
    }
};

ActorScript drain_to(InstanceState last)
{
    // Both states belong to one reaction, so with the default step Stopping appears 1s after the
    // command is taken and `last` at 2s. The actor takes no other command in between.
    return { .on = { { CommandKind::StopGraceful, { Reaction { { InstanceState::stopping(StopPhase::Saving), std::move(last) } } } } } };
}

TEST(Restart, only_a_running_instance_is_cycled_and_anything_else_is_sent_nothing)
{
    InstanceState const not_running[] { InstanceState::stopped(), InstanceState::starting(), InstanceState::stopping(StopPhase::Saving),
        InstanceState::crashed(1), InstanceState::updating(UpdatePhase::SteamCmd), InstanceState::broken("no server files") };
    for (auto const& state : not_running) {
        RestartBench bench;
        // An actor with an empty script still records what it takes, so an empty record means that
        // no command reached it.
        bench.add(state);
        auto answer = bench.restart();
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_FALSE(*answer) << state.text();
        EXPECT_TRUE(bench.taken().empty()) << state.text();
    }
}

TEST(Restart, a_drain_that_ends_stopped_or_crashed_is_followed_by_a_start)
{
    // Broken ends the drain as well. Three end states times two healths give six runs, each on a
    // fresh bench.
    InstanceState const drained_to[] { InstanceState::stopped(), InstanceState::crashed(1), InstanceState::broken("the save could not be verified") };
    for (auto const& last : drained_to) {
        for (auto health : { Health::Healthy, Health::Degraded }) {
            RestartBench bench;
            bench.add(InstanceState::running(health), drain_to(last));
            auto answer = bench.restart();
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_TRUE(*answer) << last.text();
            // Start has no scripted reaction, so the state stays at `last`; the answer is true
            // without the instance ever being seen running.
            EXPECT_EQ(bench.taken(), (std::vector { CommandKind::StopGraceful, CommandKind::Start })) << last.text();
            EXPECT_EQ(bench.logged(took_over), 0u);
        }
    }
}

/// The operator's command, sent as soon as the actor shows it is draining.
asio::awaitable<void> send_when_draining(ActorHandle handle, ActorCommand command)
{
    // The current state is looked at before each wait, so a drain that has already begun is not
    // missed. The handle is taken by value because this coroutine runs detached from its caller.
    while (!handle.state.current().is<state::Stopping>()) {
        auto changed = co_await handle.state.changed();
        if (!changed)
            co_return;
    }
    (void)handle.try_send(std::move(command));
}

TEST(Restart, another_command_during_the_drain_takes_over_and_no_start_is_sent)
{
    struct Case {
        char const* what;
        ActorCommand operator_command;
        ActorScript script;
    };
    // In the first case the actor is free again after publishing Stopping at 1s, so it takes the
    // second StopGraceful and settles at 2s. In the second, one reaction covers Stopping at 1s and
    // Crashed at 2s, which keeps StopForce in the mailbox until the server has settled.
    Case const cases[] {
        // The operator's Stop is taken while the server drains: the counter moved by two.
        { "taken", command::StopGraceful {},
            { .on = { { CommandKind::StopGraceful,
                  { Reaction { { InstanceState::stopping(StopPhase::Announcing) } }, Reaction { { InstanceState::stopped() } } } } } } },
        // The server settles before the actor takes the operator's command: it still waits in the mailbox.
        { "still queued", command::StopForce {}, drain_to(InstanceState::crashed(1)) },
    };
    for (auto const& c : cases) {
        RestartBench bench;
        bench.add(InstanceState::running(), c.script);
        // Spawned before the restart, but nothing runs until restart() drives `io`.
        asio::co_spawn(bench.io, send_when_draining(bench.actor->handle, c.operator_command), asio::detached);
        auto answer = bench.restart();
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_FALSE(*answer) << c.what;
        EXPECT_EQ(bench.logged(took_over), 1u) << c.what;
        bench.io.poll(); // Let the actor take what is still queued.
        auto const taken = bench.taken();
        // The two cases record different stop commands, so only the absence of Start is common to
        // both.
        EXPECT_EQ(std::count(taken.begin(), taken.end(), CommandKind::Start), 0) << c.what;
    }
}

TEST(Restart, a_port_taken_while_the_server_was_down_refuses_the_start_and_leaves_it_stopped)
{
    RestartBench bench;
    auto game = hold_udp_port();
    // Replaces the bench's own game port, which would pass the start check, with one that is
    // really in use; it has to happen before add().
    bench.spec.ports.game = game.port;
    bench.add(InstanceState::running(), drain_to(InstanceState::stopped()));
    auto answer = bench.restart();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), core::CoreErrorKind::InvalidSpec);
    EXPECT_NE(answer.error().message().find(std::to_string(game.port)), std::string::npos) << answer.error().text();
    // The refusal comes after the drain and before anything is sent, so the actor never sees a
    // Start.
    EXPECT_EQ(bench.taken(), std::vector { CommandKind::StopGraceful });
    EXPECT_EQ(bench.actor->handle.current_state(), InstanceState::stopped());
}

TEST(Restart, an_unknown_instance_or_an_ended_actor_fails)
{
    RestartBench bench;
    EXPECT_EQ(bench.restart().error().text(), "invalid spec: unknown instance " + alpha_id.text());
    // The last published state is Running, which takes the restart past its state check; the
    // closed mailbox is what makes it fail.
    bench.register_handle(testing::ended_actor_handle(InstanceState::running()));
    EXPECT_EQ(bench.restart().error().text(), "process error: instance " + alpha_id.text() + ": its actor task is no longer running");
}

} // namespace
} // namespace ward::instance::restart_tests

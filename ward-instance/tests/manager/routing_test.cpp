/*
 * Tests how commands reach an actor's mailbox and which checks can turn them away first. The actor
 * record used here has no task behind it, so a routed command stays in the mailbox until the test
 * takes it out, and the test sets the published state itself. dispatch_actor_command is called
 * with explicit guards, while command_instance finds the instance in a manager and applies that
 * manager's guards. The last tests cover the checks made before Steam work: the instance's state,
 * a place and room for a backup, and the order of build numbers.
 */
#include "actor/actor_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/testing/run.h>

namespace ward::instance::routing_tests {
namespace {

namespace asio = boost::asio;
using testing::ActorBench;

std::shared_ptr<RoutingGuards const> world_op_owns_install()
{
    // Claims every instance, whatever its id. The other guards keep their defaults.
    return std::make_shared<RoutingGuards const>(RoutingGuards { .world_op_holds = [](core::InstanceId) { return true; } });
}

core::CoreErrorOr<void> route(ActorBench& bench, std::shared_ptr<RoutingGuards const> guards, ActorCommand command)
{
    // Runs the dispatch to its end, so it must not be used when the mailbox is full: nothing would
    // make room and the call would not return.
    return ward::testing::run(dispatch_actor_command(bench.actor->spec, *bench.handle, std::move(guards), std::move(command)));
}

TEST(Routing, a_world_operation_refuses_install_start_and_update_but_never_a_stop)
{
    ActorBench bench;
    struct Case {
        ActorCommand command;
        // Otherwise the verb that the error text must contain, which shows that the refusal names
        // the command.
        std::string refusal; // Empty: queued.
    };
    std::vector<Case> const cases {
        { command::Install {}, "Install" },
        { command::Start {}, "Start" },
        { command::Update { .dispatched_for = std::nullopt, .validate = true }, "Update" },
        { command::StopGraceful {}, "" },
        { command::StopForce {}, "" },
        { command::SetAutoRestart { .enabled = true }, "" },
    };
    for (auto const& c : cases) {
        auto routed = route(bench, world_op_owns_install(), c.command);
        if (c.refusal.empty()) {
            EXPECT_TRUE(routed) << c.command.name();
            // Taking the command out checks its contents and also empties the mailbox, which all
            // cases share. Without that, a leftover stop would make a later check for an empty
            // mailbox fail.
            EXPECT_EQ(bench.actor->mailbox.try_recv(), c.command);
        } else {
            ASSERT_FALSE(routed) << c.command.name();
            EXPECT_EQ(routed.error().text(),
                fmt::format("invalid spec: refusing to {} alpha: a restore, migration, WorldOption repair or backup owns this instance's install "
                            "directory right now",
                    c.refusal));
            EXPECT_FALSE(bench.actor->mailbox.try_recv()) << "nothing queued for " << c.command.name();
        }
    }
}

TEST(Routing, a_start_whose_port_is_taken_is_refused_with_the_port_check_text)
{
    ActorBench bench;
    // Only the port check is set. The Install at the end gets through with these guards, so an
    // unset world operation guard counts as nothing being claimed.
    auto guards = std::make_shared<RoutingGuards const>(RoutingGuards {
        .ports_free = [](core::PortAssignment const& ports) -> core::CoreErrorOr<void> {
            return core::fail(core::CoreError::invalid_spec(fmt::format("port {} is taken", ports.rest)));
        },
    });
    auto routed = route(bench, guards, command::Start {});
    ASSERT_FALSE(routed);
    // 8212 is the REST port of the bench's spec, which shows that the check was given the
    // instance's own ports and that its error came back unchanged.
    EXPECT_EQ(routed.error().text(), "invalid spec: port 8212 is taken");
    EXPECT_FALSE(bench.actor->mailbox.try_recv());
    EXPECT_TRUE(route(bench, guards, command::Install {})) << "only a start checks its ports";
}

TEST(Routing, a_seventeenth_command_waits_for_room_in_the_mailbox)
{
    ActorBench bench;
    // Nobody receives, so sixteen commands fill the mailbox exactly. Null guards are accepted and
    // refuse nothing.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(route(bench, nullptr, command::StopGraceful {})) << i;

    // A context of its own lets the test stop halfway; the helper used above would block on the
    // full mailbox.
    asio::io_context io;
    // Empty until the dispatch finishes, so "still waiting" and "finished with an error" stay
    // apart.
    std::optional<core::CoreErrorOr<void>> seventeenth;
    asio::co_spawn(io, dispatch_actor_command(bench.actor->spec, *bench.handle, nullptr, command::StopForce {}),
        [&](std::exception_ptr, core::CoreErrorOr<void> result) { seventeenth = std::move(result); });
    // Runs the coroutine up to its wait. It still counts as work for the context, so the later
    // run() can carry on without a restart().
    io.poll();
    EXPECT_FALSE(seventeenth) << "a full mailbox is waited on";
    // Taking one command out leaves fifteen, and the waiting StopForce gets the free place.
    ASSERT_TRUE(bench.actor->mailbox.try_recv());
    io.run();
    ASSERT_TRUE(seventeenth);
    EXPECT_TRUE(*seventeenth);
}

TEST(Routing, a_command_to_an_ended_actor_fails)
{
    ActorBench bench;
    // Copied first, because the next line destroys the record that holds it.
    auto spec = bench.actor->spec;
    // Drops the actor's end of the mailbox while the handle stays, as it would for a sender that
    // outlives the actor.
    bench.actor.reset();
    auto routed = ward::testing::run(dispatch_actor_command(spec, *bench.handle, nullptr, command::StopGraceful {}));
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().text(), "process error: instance 0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b: its actor task is no longer running");
}

/// A manager whose one entry is an actor record without a task, so the test sets its state.
struct RoutedManager {
    ActorBench bench;
    std::shared_ptr<InstanceManager> manager;

    explicit RoutedManager(std::shared_ptr<RoutingGuards const> guards = nullptr)
    {
        ManagerServices services;
        services.routing_guards = std::move(guards);
        manager = std::make_shared<InstanceManager>(asio::system_executor {}, std::move(services));
        auto held = manager->lock_entries();
        // The entry gets a copy of the handle that still leads to the bench's mailbox, so commands
        // sent through the manager can be read there.
        held.entries().emplace(bench.actor->spec.id, InstanceEntry { bench.actor->spec, *bench.handle });
    }
    core::InstanceId id() const { return bench.actor->spec.id; }
};

TEST(Routing, command_instance_looks_the_instance_up_and_uses_the_managers_guards)
{
    RoutedManager routed { world_op_owns_install() };
    auto unknown = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");
    // A stop passes the world operation guard, so this error can only come from the lookup.
    EXPECT_EQ(ward::testing::run(command_instance(routed.manager, unknown, command::StopGraceful {})).error().text(),
        "invalid spec: unknown instance 0190a6b2-7c40-7000-8000-000000000002");
    EXPECT_FALSE(ward::testing::run(command_instance(routed.manager, routed.id(), command::Start {})));
    EXPECT_TRUE(ward::testing::run(command_instance(routed.manager, routed.id(), command::StopGraceful {})));
    // The stop is the first command in the mailbox, so the refused Start left nothing ahead of it.
    EXPECT_EQ(routed.bench.actor->mailbox.try_recv(), ActorCommand { command::StopGraceful {} });
}

TEST(Routing, steam_work_is_allowed_only_in_settled_states)
{
    RoutedManager routed;
    auto const transition = [](std::string_view verb, std::string_view phrase) {
        return fmt::format("invalid spec: {} refused: alpha is {}. Running SteamCMD over it now would stop it again mid-transition — try again "
                           "once it has settled. Nothing has been changed.",
            verb, phrase);
    };
    struct Case {
        InstanceState state;
        std::string verb;
        // A bool is the expected answer and a string the expected error. The plain literal below
        // is wrapped in std::string so that it cannot be taken for a bool.
        std::variant<bool, std::string> answer;
    };
    // Three outcomes: an error while the instance is not installed or is in transition, true for
    // Stopped and Running even when degraded, and false without an error for Crashed, CrashLoop
    // and Broken.
    std::vector<Case> const cases {
        { InstanceState::not_installed(), "Update",
            std::string { "invalid spec: Update refused: alpha is not installed yet, so there are no server files to work on. Install it first. "
                          "Nothing has been changed." } },
        { InstanceState::installing(), "Update", transition("Update", "still installing") },
        { InstanceState::starting(), "Verify", transition("Verify", "still starting up") },
        { InstanceState::stopping(StopPhase::Saving), "Update", transition("Update", "still stopping") },
        { InstanceState::updating(UpdatePhase::SteamCmd), "Verify", transition("Verify", "already running an update") },
        { InstanceState::stopped(), "Update", true },
        { InstanceState::running(Health::Degraded), "Verify", true },
        { InstanceState::crashed(2), "Update", false },
        { InstanceState::crash_loop(), "Update", false },
        { InstanceState::broken("gone"), "Verify", false },
    };
    for (auto const& c : cases) {
        // One manager serves all cases; the state set here is what the check reads through the
        // registered handle.
        routed.bench.actor->state.set(c.state);
        auto answer = check_steam_work_allowed(*routed.manager, routed.id(), c.verb, "alpha");
        if (auto const* allowed = std::get_if<bool>(&c.answer)) {
            ASSERT_TRUE(answer) << c.state.text();
            EXPECT_EQ(*answer, *allowed) << c.state.text();
        } else {
            ASSERT_FALSE(answer) << c.state.text();
            EXPECT_EQ(answer.error().text(), std::get<std::string>(c.answer));
        }
    }
}

TEST(Routing, an_update_without_a_backup_root_is_refused_while_the_instance_holds_a_world)
{
    ActorBench bench;
    auto spec = bench.actor->spec;
    // An empty world directory is enough for the instance to count as holding a world.
    std::filesystem::create_directories(spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0" / "0123456789ABCDEF0123456789ABCDEF");
    ActorPolicy policy;
    // With no free space demanded, the first two results depend on the backup root alone and not
    // on the disk of the machine running the test.
    policy.update_free_space = 0;
    policy.verify_free_space = 0;
    EXPECT_EQ(update_backup_refusal(spec, std::nullopt, SteamWork::Update, policy),
        "Update refused: no backup root is configured, so the world this instance holds cannot be archived before SteamCMD rewrites the "
        "install. Nothing was changed.");
    EXPECT_EQ(update_backup_refusal(spec, bench.data.path, SteamWork::Update, policy), std::nullopt);
    // Same call as before with an impossible demand, so a configured root does not let the update
    // skip the space check.
    policy.update_free_space = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(update_backup_refusal(spec, bench.data.path, SteamWork::Update, policy)) << "no volume has that much room";
}

TEST(Routing, a_depot_regression_names_both_builds)
{
    // The depot's build comes first and the installed one second. Both are plain numbers, so
    // swapped arguments would still compile; two different values make the text show it.
    EXPECT_EQ(depot_regression_refusal(17000000, 17100000),
        "Update refused: the depot answers build 17000000, which is OLDER than the installed build 17100000. That is a depot regression or a "
        "version check that never reached Steam, not an update — updating would roll this server's files backwards. Nothing has been "
        "changed.");
}

} // namespace
} // namespace ward::instance::routing_tests

/*
 * Tests the check that a plug-in install or uninstall must pass before it touches an instance, and
 * the hold it receives. A hold joins a mark in the plug-in operation set with a guard on the world
 * operation state; both must appear together, and a refusal must leave neither behind. The fixture
 * enters one hand-built actor record into a real manager, and a test steers what the check sees
 * through states, the world operation state or a competing hold. lookup runs the coroutine on a
 * manual clock and hands back the hold or the error text.
 */
#include <hostwarden/plugin_ops/world_op_preamble.h>

#include <gtest/gtest.h>
#include <optional>
#include <ward/instance/actor/handle.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/manual_time.h>

namespace hostwarden::plugin_ops::preamble_tests {
namespace {

using namespace std::chrono_literals;
namespace instance = ward::instance;
namespace core = ward::core;
using instance::InstanceState;

using Answer = std::expected<PluginOpHold, std::string>;

/// The answer in an optional: a task's result must have an empty form, and a hold has none.
boost::asio::awaitable<std::optional<Answer>> answered(std::shared_ptr<PluginOpSet> set, std::shared_ptr<instance::InstanceManager> manager,
    std::string command, std::string label, core::InstanceId id)
{
    co_return co_await lookup_instance_for_world_op(std::move(set), std::move(manager), "alpha", std::move(command), std::move(label), id);
}

/// A manager whose one entry is an actor record without a task, so the test sets its state; its install answers
/// nobody on the REST port and runs no process, so the occupancy probe finds it idle.
struct Preamble : ::testing::Test {
    // Stands before the manager because the manager is given a pointer to it: members are
    // destroyed in reverse order, so the fixture lets go of the manager first.
    ward::rt::ManualClock clock;
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<instance::InstanceManager> manager;
    std::shared_ptr<PluginOpSet> set = PluginOpSet::make();
    // The sending end of the actor's state. The entry's handle subscribes to it, so a set here is
    // what the next lookup sees.
    ward::rt::LatestSender<InstanceState> states { InstanceState::stopped() };
    // Keeps the receiving end for as long as the fixture lives, since no actor task exists to own
    // it.
    std::optional<ward::rt::MailboxReceiver<instance::ActorCommand>> mailbox;
    core::InstanceSpec spec;

    Preamble()
    {
        spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
        spec.slug = "alpha";
        spec.install_dir = "/srv/alpha";
        spec.ports = { 8211, 27015, 8212 };
        // The cause is set along with the text, so the failure is marked as a refused connection
        // and not just as some API error.
        control->answers.info.set_default(core::fail(core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused)));

        instance::ManagerServices services;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<instance::ControlFactory const>(
            [control = control](core::InstanceSpec const&) -> core::ControlPlaneHandle { return control; });
        services.world_ops = instance::WorldOpState::make();
        services.clock = &clock;
        manager = std::make_shared<instance::InstanceManager>(boost::asio::system_executor {}, std::move(services));

        auto [sender, receiver] = ward::rt::make_mailbox<instance::ActorCommand>(instance::mailbox_capacity);
        mailbox.emplace(std::move(receiver));
        instance::ActorHandle handle;
        handle.mailbox = std::move(sender);
        handle.state = states.subscribe();
        handle.spec_sender = std::make_shared<ward::rt::LatestSender<core::InstanceSpec>>(spec);
        handle.settings_sender = std::make_shared<ward::rt::LatestSender<instance::SavedSettings>>(instance::SavedSettings {});
        handle.install_permits = instance::InstallPermits::make(1);
        handle.cells = std::make_shared<instance::ActorCells>();
        // The entry goes straight into the manager's table under its lock, which starts no actor.
        // The lock is released when the constructor ends, before a lookup needs the table.
        auto held = manager->lock_entries();
        held.entries().emplace(spec.id, instance::InstanceEntry { spec, std::move(handle) });
    }

    // The two names show up in different refusals. The command prefixes every error and names the
    // operation in the checks for a second plug-in operation and for the state. The label is used
    // when the world operation refuses, as in "refusing to uninstall PalDefender for alpha".
    Answer lookup(std::string command, std::string label, std::optional<core::InstanceId> id = std::nullopt)
    {
        // answered fills its optional on every path, so the dereference has a value. Without an id
        // the lookup asks for the registered instance.
        return std::move(*ward::testing::run_with_manual_time(clock, 100ms, answered(set, manager, std::move(command), std::move(label), id.value_or(spec.id))));
    }
    Answer install() { return lookup("paldefender_install_latest", std::string { install_label }); }
    Answer uninstall() { return lookup("paldefender_uninstall", std::string { uninstall_label }); }

    bool world_op_holds() const { return manager->world_op_state()->world_op_holds(spec.id); }
};

TEST_F(Preamble, a_stopped_instance_is_marked_and_owned_until_the_hold_ends)
{
    {
        auto hold = install();
        ASSERT_TRUE(hold) << hold.error();
        EXPECT_EQ(hold->mark.instance(), spec.id);
        EXPECT_EQ(hold->guard.instance(), spec.id);
        EXPECT_TRUE(set->is_marked(spec.id));
        // Mark and guard are separate claims: the mark keeps out a second plug-in operation, the
        // guard other work on the same world such as a restore.
        EXPECT_TRUE(world_op_holds());
    }
    EXPECT_FALSE(set->is_marked(spec.id));
    EXPECT_FALSE(world_op_holds());
}

TEST_F(Preamble, a_second_operation_while_the_first_runs_is_refused_at_once_and_the_first_keeps_its_mark)
{
    // Capturing starts before the first install, so the single entry expected below also shows
    // that the successful one logged no error.
    ward::rt::log::Capture capture;
    auto first = install();
    ASSERT_TRUE(first) << first.error();
    // Counted after the first lookup has done its probing. An unchanged count later proves that
    // the second one stopped at the mark, ahead of any probe.
    auto const probes = control->answers.info.calls();

    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "paldefender_install_latest failed: refusing to paldefender_install_latest for alpha: another PalDefender install "
                              "or uninstall is already running against this instance");
    EXPECT_EQ(control->answers.info.calls(), probes) << "refused before anything was asked";
    // The failed attempt must not release what it never owned; the first hold still has both its
    // claims.
    EXPECT_TRUE(set->is_marked(spec.id));
    EXPECT_TRUE(world_op_holds());

    auto logged = capture.events_for("hostwarden_lib::error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "command failed");
    EXPECT_EQ(logged[0].field("command"), "paldefender_install_latest");
}

TEST_F(Preamble, an_instance_that_is_not_stopped_is_refused_with_its_state_and_leaves_no_mark)
{
    struct Case {
        InstanceState seen;
        char const* shown;
    };
    Case const cases[] {
        { InstanceState::running(), "Running { health: Healthy }" },
        { InstanceState::crashed(2), "Crashed { attempt: 2 }" },
        { InstanceState::not_installed(), "NotInstalled" },
        // The world operation would take a Broken install; the plug-in commands want it Stopped.
        { InstanceState::broken("the server files are missing"), "Broken { reason: \"the server files are missing\" }" },
    };
    for (auto const& c : cases) {
        // Each pass uses the same instance without any cleanup in between, so a mark left by one
        // refusal would change the error text of the next.
        states.set(c.seen);
        auto refused = uninstall();
        ASSERT_FALSE(refused) << c.shown;
        EXPECT_EQ(refused.error(), std::string { "paldefender_uninstall failed: refusing to paldefender_uninstall for alpha: the instance must be Stopped, it is " } + c.shown);
        EXPECT_FALSE(set->is_marked(spec.id)) << c.shown;
        EXPECT_FALSE(world_op_holds()) << c.shown;
    }

    states.set(InstanceState::stopped());
    // A leftover mark would make this fail as an operation already running, even though the state
    // is Stopped again.
    auto passed = install();
    EXPECT_TRUE(passed) << "the refusals gave their marks back";
}

TEST_F(Preamble, an_unregistered_instance_is_unknown_and_leaves_no_mark)
{
    // A well-formed id that is absent from the manager's table, so the lookup fails and not the
    // parsing. The slug passed along is still "alpha", which shows that the instance is found by
    // its id.
    auto const never = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");
    auto refused = lookup("paldefender_uninstall", std::string { uninstall_label }, never);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "paldefender_uninstall failed: unknown instance");
    EXPECT_FALSE(set->is_marked(never));
}

TEST_F(Preamble, a_refused_world_operation_answers_its_own_text_and_gives_the_mark_back)
{
    {
        // Another world-mutating operation (a restore, say) owns the install.
        auto other = instance::WorldOpGuard::claim(manager->world_op_state(), spec.id);
        ASSERT_TRUE(other);
        // The instance is Stopped and unmarked, so the earlier checks pass and the refusal comes
        // from the claimed guard. By then the mark has been taken, which is why its return is
        // checked.
        auto refused = uninstall();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "paldefender_uninstall failed: invalid spec: refusing to uninstall PalDefender for alpha: another restore, "
                                   "migration, WorldOption repair or backup is already running against this instance");
        EXPECT_FALSE(set->is_marked(spec.id));
    }
    {
        // The gate refuses new world operations as a whole, without any claim on this instance. It
        // has to be reopened below, or the last install would be refused too.
        manager->world_op_state()->close_world_op_gate();
        auto refused = install();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("paldefender_install_latest failed: invalid spec: refusing to install PalDefender for alpha: an update is being installed"))
            << refused.error();
        EXPECT_FALSE(set->is_marked(spec.id));
        manager->world_op_state()->reopen_world_op_gate();
    }
    // Passes only if the competing guard ended with its block, the gate is open again and both
    // refusals gave their marks back.
    EXPECT_TRUE(install());
}

} // namespace
} // namespace hostwarden::plugin_ops::preamble_tests

/*
 * Runs delete_instance against a real InstanceManager whose actor follows a script, and checks
 * what remains afterwards. The bench stores a profile, enters the instance in the registry and
 * subscribes to events; the delete coroutine is then driven on one io_context with a manual clock.
 * The outcome is read from the returned error, the commands the actor took, the published Log
 * events and the captured log fields. Two tests place a world operation's claim before or during
 * the stop, since the delete refuses at both points.
 */
#include "actor/actor_support.h"
#include "manager/scripted_actor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/delete_instance.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::delete_instance_tests {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ActorScript;
using testing::Reaction;

/// One stored, registered instance in a manager on one io_context and a manual clock (the application's policy:
/// a 360 s graceful wait, a 30 s actor-exit wait), its actor scripted.
struct DeleteBench {
    ward::testing::TempDir data { "delete-data" };
    rt::ManualClock clock;
    asio::io_context io;
    // Declared ahead of the manager and the actor, so it is capturing before either is created.
    rt::log::Capture capture;
    std::shared_ptr<InstanceManager> manager;
    // The initializer reads data, so data has to stay declared above it.
    core::InstanceSpec spec = testing::test_spec(data / "servers" / "alpha");
    std::optional<testing::ScriptedActor> actor;
    std::optional<EventReceiver> events;

    explicit DeleteBench(InstanceState initial, ActorScript script = {})
    {
        ManagerServices services;
        services.data_root = data.path;
        // The manager gets a plain pointer to the clock. The clock is declared before the manager,
        // so it is destroyed after the bench lets go of the manager.
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(io.get_executor(), std::move(services));
        EXPECT_TRUE(core::save_profile(data.path, spec));
        actor.emplace(testing::start_scripted_actor(io.get_executor(), clock, std::move(initial), std::move(script)));
        // The entry is put in the map directly with the scripted actor's handle, without
        // register_instance, so the commands of the delete reach the script.
        auto held = manager->lock_entries();
        held.entries().emplace(spec.id, InstanceEntry { spec, actor->handle });
        // A subscriber receives nothing published before it subscribed, so this has to happen
        // before a test calls remove().
        events.emplace(manager->subscribe());
    }

    core::CoreErrorOr<void> remove() { return testing::drive(io, clock, 1s, delete_instance(manager, spec.id)); }
    std::vector<CommandKind> taken() const { return actor->taken->kinds(); }
    bool listed() const { return manager->instance_state(spec.id).has_value(); }
    bool profile_in_place() const { return fs::exists(core::profile_path(data.path, spec.id)); }
    /// The Log events published since the bench was made.
    std::vector<std::string> log_events()
    {
        // Reading drains the subscription: a second call returns only newer messages. Items that
        // are not Log events are dropped on the way.
        std::vector<std::string> lines;
        while (auto item = events->try_recv())
            if (auto const* event = std::get_if<ManagerEvent>(&*item))
                if (auto const* log = std::get_if<event::Log>(&event->kind))
                    lines.push_back(log->message);
        return lines;
    }
    std::optional<std::string> field(std::string_view message, std::string_view name) const
    {
        // The first matching field wins. The result is also empty when the message was never
        // logged, so comparing with nullopt asserts that the line is absent.
        for (auto const& event : capture.events())
            if (event.message == message)
                for (auto const& f : event.fields)
                    if (f.name == name)
                        return f.value;
        return std::nullopt;
    }
};

// Answers a graceful stop with two state changes, each a step after the last. Steps of 1 s reach
// Stopped after 2 s; steps of 190 s need 380 s, which is past the 360 s graceful wait.
ActorScript stops_within(std::chrono::seconds step)
{
    return { .on = { { CommandKind::StopGraceful, { Reaction { { InstanceState::stopping(StopPhase::Saving), InstanceState::stopped() } } } } },
        .step = step };
}

std::string deleted_line(DeleteBench const& bench)
{
    return fmt::format("instance alpha deleted; its install directory {} was left on disk", bench.spec.install_dir.string());
}

TEST(DeleteInstance, a_settled_or_running_instance_is_ended_unregistered_and_its_profile_trashed)
{
    struct Case {
        char const* what;
        InstanceState initial;
        ActorScript script;
        std::vector<CommandKind> taken;
        std::optional<std::string> graceful_timeout; // The warning's timeout_secs, when the budget ran out.
    };
    Case const cases[] {
        { "stopped: no stop is asked for", InstanceState::stopped(), {}, { CommandKind::Shutdown }, std::nullopt },
        { "broken: no stop either", InstanceState::broken("boom"), {}, { CommandKind::Shutdown }, std::nullopt },
        { "running: stopped first", InstanceState::running(Health::Healthy), stops_within(1s), { CommandKind::StopGraceful, CommandKind::Shutdown },
            std::nullopt },
        { "running past the budget: forced down by Shutdown", InstanceState::running(Health::Healthy), stops_within(190s),
            { CommandKind::StopGraceful, CommandKind::Shutdown }, "360" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own bench, because a delete consumes the actor, the registry entry
        // and the profile.
        DeleteBench bench { c.initial, c.script };
        auto removed = bench.remove();
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_EQ(bench.taken(), c.taken);
        EXPECT_FALSE(bench.listed());
        EXPECT_FALSE(bench.profile_in_place());
        // The trash directory shows that the profile was moved aside and not just erased.
        EXPECT_TRUE(fs::exists(core::trash_dir(bench.data.path)));
        EXPECT_EQ(bench.log_events(), std::vector<std::string> { deleted_line(bench) });
        // Two commands mean that StopGraceful came before Shutdown, so the line about stopping
        // first is expected in exactly those cases.
        EXPECT_EQ(bench.capture.mentions("delete: stopping the running server first"), c.taken.size() == 2);
        EXPECT_EQ(bench.field("delete: graceful stop did not finish in time; forcing the actor down", "timeout_secs"), c.graceful_timeout);
    }
}

TEST(DeleteInstance, an_actor_that_never_ends_refuses_the_delete_and_keeps_the_instance)
{
    // A stopped instance skips the graceful stop, so the 30 s actor-exit wait is the one that runs
    // out here.
    DeleteBench bench { InstanceState::stopped(), ActorScript { .exits_on_shutdown = false } };
    auto removed = bench.remove();
    ASSERT_FALSE(removed);
    auto const sentence = "delete of alpha was refused: its actor did not finish shutting down within 30s, and removing the instance now would "
                          "leave whatever it is still doing — a kill that has not returned, a SteamCMD run — writing into an install directory "
                          "Hostwarden no longer tracks. Nothing was removed. Wait for the instance to reach Stopped and delete it again.";
    // The error's text() puts its category in front; the Log event carries the sentence without
    // it.
    EXPECT_EQ(removed.error().text(), std::string { "timed out: " } + sentence);
    EXPECT_EQ(bench.log_events(), std::vector<std::string> { sentence }) << "the console shows the same sentence";
    EXPECT_EQ(bench.field("delete: the actor task did not exit in time; refusing to disown the install", "timeout_secs"), "30");
    EXPECT_TRUE(bench.listed());
    EXPECT_TRUE(bench.profile_in_place());
}

TEST(DeleteInstance, a_world_operation_owning_the_install_refuses_before_the_stop)
{
    DeleteBench bench { InstanceState::running(Health::Healthy), stops_within(1s) };
    // The guard has to stay alive across remove(), because holding it is what marks the install as
    // owned.
    auto owner = WorldOpGuard::claim(bench.manager->world_op_state(), bench.spec.id);
    ASSERT_TRUE(owner);
    auto removed = bench.remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
        "invalid spec: refusing to delete alpha: a restore, migration, WorldOption repair or backup is writing into this instance's install "
        "directory right now, and removing it would leave that work running against a folder Hostwarden no longer tracks. Nothing was removed. "
        "Wait for the operation to finish and delete it again.");
    // The instance is running, so an early stop would have left StopGraceful here; an empty list
    // proves the claim is checked first.
    EXPECT_TRUE(bench.taken().empty()) << "the server is not stopped";
    EXPECT_TRUE(bench.listed());
}

/// Claims the install for a world operation half a second into the delete's stop and holds it until the end.
asio::awaitable<void> claim_mid_stop(DeleteBench* bench, std::optional<WorldOpGuard>* held)
{
    // Half a second falls before the script's first state change at 1 s, so the claim comes after
    // the delete's first check and before its second.
    co_await bench->clock.wait_for(500ms);
    *held = WorldOpGuard::claim(bench->manager->world_op_state(), bench->spec.id);
}

asio::awaitable<core::CoreErrorOr<void>> delete_while_claiming(DeleteBench* bench, std::optional<WorldOpGuard>* held)
{
    auto removal = delete_instance(bench->manager, bench->spec.id);
    auto claim = claim_mid_stop(bench, held);
    // The awaitables start only when awaited. The operator runs both side by side and yields the
    // delete's result, as the claim returns nothing.
    co_return co_await (std::move(removal) && std::move(claim));
}

TEST(DeleteInstance, a_world_operation_that_begins_during_the_stop_refuses_after_the_actor_ended)
{
    DeleteBench bench { InstanceState::running(Health::Healthy), stops_within(1s) };
    // Declared after the bench, so the guard is released before the manager goes away.
    std::optional<WorldOpGuard> held;
    // The clock moves in 100 ms steps here, not 1 s, so that the claim at 500 ms gets a moment of
    // its own within the stop.
    auto removed = testing::drive(bench.io, bench.clock, 100ms, delete_while_claiming(&bench, &held));
    ASSERT_TRUE(held.has_value()) << "the operation began while the delete waited for the stop";
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
        "invalid spec: refusing to delete alpha: a restore, migration, WorldOption repair or backup began while the actor was shutting down and "
        "is still writing into this instance's install directory. Nothing was removed. Wait for it to finish and delete the instance again.");
    // The refusal comes late: the actor has already been stopped and shut down, yet the entry and
    // the profile stay.
    EXPECT_EQ(bench.taken(), (std::vector<CommandKind> { CommandKind::StopGraceful, CommandKind::Shutdown }));
    EXPECT_TRUE(bench.listed());
    EXPECT_TRUE(bench.profile_in_place());
}

TEST(DeleteInstance, an_unknown_id_changes_nothing)
{
    DeleteBench bench { InstanceState::stopped() };
    // A well-formed id that is not registered, so the refusal comes from the lookup and not from
    // parsing.
    auto const other = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");
    auto removed = testing::drive(bench.io, bench.clock, 1s, delete_instance(bench.manager, other));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "invalid spec: unknown instance " + other.text());
    EXPECT_TRUE(bench.taken().empty());
}

} // namespace
} // namespace ward::instance::delete_instance_tests

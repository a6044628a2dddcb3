#pragma once

// Test support for the remote build watch and the automatic update dispatch: a manager on the test's context and
// ManualClock, over the fakes, whose instances have actor records without a task (built by `make_actor`), so a
// test reads their mailboxes, moves their counters and sets their states as an actor would.

#include "actor/actor_support.h"
#include "manager/recording_notifier.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <ward/instance/manager/build_watch.h>
#include <ward/instance/manager/forward_notes.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance::testing {

inline core::InstanceId const watched_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
inline core::InstanceId const other_id = *core::InstanceId::parse("0190a6b2-7c3f-7000-8000-000000000001");

struct WatchBench {
    rt::ManualClock clock;
    ward::testing::TempDir installs { "watch-installs" };
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    /// Whether a world-mutating operation owns the installs now (the routing guard asks it).
    std::shared_ptr<std::atomic<bool>> world_op_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<InstanceManager> manager;
    std::optional<EventReceiver> subscriber;
    std::map<core::InstanceId, std::unique_ptr<Actor>> actors;
    std::shared_ptr<BuildWatch> watch = std::make_shared<BuildWatch>();

    /// Builds the manager on the test's executor; call first thing in the test's coroutine.
    void start(boost::asio::any_io_executor executor, std::shared_ptr<core::SteamOps> steam_ops = nullptr)
    {
        ManagerServices services;
        services.data_root = installs.path / "data";
        services.policy = short_policy();
        services.steam = steam_ops ? std::move(steam_ops) : steam;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ControlFactory const>([control = control](core::InstanceSpec const&) { return control; });
        services.notifier = notifier;
        auto guards = std::make_shared<RoutingGuards>();
        guards->world_op_holds = [busy = world_op_busy](core::InstanceId) { return busy->load(); };
        services.routing_guards = std::move(guards);
        services.clock = &clock;
        services.note_forwarder = make_note_forwarder();
        services.notification_worker = make_notification_worker();
        manager = std::make_shared<InstanceManager>(std::move(executor), std::move(services));
        subscriber.emplace(manager->subscribe());
    }

    /// Ends the manager's tasks (the watch, the dispatches) and lets go of it; call last in the test's coroutine.
    boost::asio::awaitable<void> stop()
    {
        manager->tasks().cancel();
        co_await manager->tasks().join();
        manager.reset();
    }

    core::InstanceSpec spec(core::InstanceId id, std::string slug, bool automatic, std::uint32_t announce_secs = 30)
    {
        auto spec = test_spec(installs.path / slug);
        spec.id = id;
        spec.slug = std::move(slug);
        spec.update_policy = core::UpdatePolicy { .automatic = automatic, .announce_secs = announce_secs };
        return spec;
    }
    /// Registers the instance with an actor record that runs no task.
    Actor& add(core::InstanceSpec spec, InstanceState state)
    {
        ActorSpawn spawn;
        spawn.spec = spec;
        spawn.initial_state = std::move(state);
        spawn.policy = short_policy();
        auto [actor, handle] = make_actor(std::move(spawn));
        auto id = spec.id;
        {
            auto held = manager->lock_entries();
            held.entries().emplace(id, InstanceEntry { std::move(spec), std::move(handle) });
        }
        auto& record = *actor;
        actors[id] = std::move(actor);
        return record;
    }
    /// Registers the instance as the manager does: its actor, state forwarder and note forwarder run.
    ActorHandle register_running_actor(core::InstanceSpec spec, InstanceState state)
    {
        auto held = manager->lock_entries();
        auto id = spec.id;
        auto handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = std::move(state) });
        held.entries().emplace(id, InstanceEntry { std::move(spec), handle });
        return handle;
    }
    void remove(core::InstanceId id)
    {
        auto held = manager->lock_entries();
        held.entries().erase(id);
    }
    Actor& actor(core::InstanceId id = watched_id) { return *actors.at(id); }

    /// The commands waiting in the actor's mailbox, taken out and counted as the actor counts them.
    std::vector<ActorCommand> take_commands(core::InstanceId id = watched_id)
    {
        std::vector<ActorCommand> taken;
        auto& record = actor(id);
        while (auto command = record.mailbox.try_recv()) {
            ++record.cells->received_commands;
            taken.push_back(std::move(*command));
        }
        return taken;
    }
    /// The events published since the last call.
    std::vector<ManagerEvent> events()
    {
        std::vector<ManagerEvent> out;
        while (auto item = subscriber->try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item))
                out.push_back(std::move(*event));
        return out;
    }
    boost::asio::awaitable<void> pass() { co_await run_watch_pass(manager, watch); }
    /// Lets the tasks the pass started run as far as they can without time passing.
    boost::asio::awaitable<void> settle()
    {
        for (int turn = 0; turn < 16; ++turn)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
};

/// The Update commands among `commands`, as the build each was dispatched for.
inline std::vector<std::optional<std::uint64_t>> updates_for(std::vector<ActorCommand> const& commands)
{
    std::vector<std::optional<std::uint64_t>> builds;
    for (auto const& command : commands)
        if (auto const* update = command.get_if<command::Update>())
            builds.push_back(update->dispatched_for);
    return builds;
}

} // namespace ward::instance::testing

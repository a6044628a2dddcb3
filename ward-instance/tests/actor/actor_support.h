#pragma once

// Test support for the actor's operations: a spec, an actor record built by `make_actor` over the fakes, a note
// channel to read, and a way to run the operations on a ManualClock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <ward/instance/actor/actor.h>
#include <ward/rt/clock.h>
#include <ward/rt/runtime.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/manual_time.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::testing {

using namespace std::chrono_literals;

/// The policy with every duration in milliseconds, so that a ManualClock or a real clock gets through it at once.
inline ActorPolicy short_policy()
{
    ActorPolicy policy;
    policy.boot_timeout = 400ms;
    policy.exit_timeout = 300ms;
    policy.backoff_base = 5ms;
    policy.backoff_max = 50ms;
    policy.health_interval = 10ms;
    policy.sample_interval = 30ms;
    policy.crash_loop_window = 600ms;
    policy.shutdown_wait_secs = 0;
    return policy;
}

inline core::InstanceSpec test_spec(std::filesystem::path install_dir)
{
    core::InstanceSpec spec;
    spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
    spec.name = "Alpha World";
    spec.slug = "alpha";
    spec.install_dir = std::move(install_dir);
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    spec.max_players = 16;
    spec.admin_password = "s3cret";
    return spec;
}

/// An actor record over the fakes, with a note channel whose receiver the test reads, and the time to run it.
struct ActorBench {
    ward::testing::TempDir install { "actor-install" };
    ward::testing::TempDir data { "actor-data" };
    rt::ManualClock clock;
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    std::optional<NoteReceiver> notes;
    std::unique_ptr<Actor> actor;
    std::optional<ActorHandle> handle;

    struct Options {
        InstanceState initial { InstanceState::stopped() };
        bool with_notes { true };
        bool with_data_root { true };
        std::size_t note_room { note_channel_capacity };
        std::unique_ptr<proc::ServerProcess> live_process {};
        std::optional<OrphanRecord> orphan {};
        std::optional<std::string> quarantine {};
        std::shared_ptr<ControlFactory const> control_factory {};
        ActorPolicy policy { short_policy() };
        rt::Clock* clock { nullptr }; // The bench's ManualClock when none.
    };

    ActorBench()
        : ActorBench(Options {})
    {
    }
    explicit ActorBench(Options options) { build(std::move(options)); }

    void build(Options options)
    {
        ActorSpawn spawn;
        spawn.spec = test_spec(install.path);
        spawn.initial_state = options.initial;
        spawn.seams.control = control;
        spawn.seams.steam = steam;
        spawn.seams.process_control = processes;
        spawn.seams.control_factory = options.control_factory;
        spawn.seams.clock = options.clock ? options.clock : &clock;
        if (options.with_notes) {
            auto [sender, receiver] = rt::make_mailbox<ActorNote>(options.note_room);
            spawn.notes = std::move(sender);
            notes.emplace(std::move(receiver));
        }
        spawn.policy = options.policy;
        spawn.findings.live_process = std::move(options.live_process);
        spawn.findings.orphan = std::move(options.orphan);
        if (options.with_data_root)
            spawn.findings.data_root = data.path;
        spawn.quarantine_reason = std::move(options.quarantine);
        auto [made, made_handle] = make_actor(std::move(spawn));
        actor = std::move(made);
        handle.emplace(std::move(made_handle));
    }

    /// A live fake server handed to the actor as if it had launched it (the permit taken, the pid cell set).
    std::shared_ptr<ward::testing::FakeServer> give_live_server()
    {
        auto server = processes->new_server();
        actor->live_process = std::make_unique<ward::testing::FakeServerProcess>(server);
        actor->cells->pid.store(server->pid());
        actor->install_permit = actor->install_permits->try_acquire();
        return server;
    }

    /// Every note sent so far, in order.
    std::vector<ActorNote> drain_notes()
    {
        std::vector<ActorNote> out;
        while (notes)
            if (auto note = notes->try_recv())
                out.push_back(std::move(*note));
            else
                break;
        return out;
    }

    template<typename T>
    T run(boost::asio::awaitable<T> work)
    {
        return ward::testing::run_with_manual_time(clock, 1ms, std::move(work));
    }

    InstanceState state() const { return actor->current_state(); }
};

/// Runs `work` while a second task on the same context records every state the actor publishes, in order (each
/// publication yields once, so the recorder sees every one).
template<typename T>
boost::asio::awaitable<std::pair<T, std::vector<InstanceState>>> recording_states(Actor& actor, boost::asio::awaitable<T> work)
{
    auto seen = std::make_shared<std::vector<InstanceState>>();
    auto done = std::make_shared<rt::LatestSender<bool>>(false);
    auto receiver = actor.state.subscribe();
    auto stop = done->subscribe();
    auto recorder = [](rt::LatestReceiver<InstanceState> states, rt::LatestReceiver<bool> stop,
                        std::shared_ptr<std::vector<InstanceState>> seen) -> boost::asio::awaitable<void> {
        for (;;) {
            auto first = co_await rt::first_ready(states, stop);
            if (!first || *first == 1)
                co_return;
            if (!states.sender_alive())
                co_return;
            seen->push_back(states.take());
        }
    };
    auto task = recorder(std::move(receiver), std::move(stop), seen);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task), boost::asio::detached);
    T result = co_await std::move(work);
    done->set(true);
    co_return std::pair<T, std::vector<InstanceState>> { std::move(result), std::move(*seen) };
}

} // namespace ward::instance::testing

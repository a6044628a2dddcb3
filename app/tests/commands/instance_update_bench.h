#pragma once

// Test support for the instance commands: the real dispatcher over a real manager whose actors are real, their
// seams fakes: process control (FakeProcessControl; a "live" instance is a fake server the actor took back), the
// REST client (FakeControlPlane), the network layer (FakeNetwork) and SteamCMD (`BuildTable`, below, or any SteamOps the test hands in). The
// policy is short but for the remote-answer and actor-exit limits.

#include "actor/actor_support.h"
#include "commands/instance_bench.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>

namespace hostwarden::commands::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core = ward::core;
namespace instance = ward::instance;

/// SteamCMD as a table: the installed build of each install folder (absent: none installed; an error: unreadable),
/// one remote answer, and the updates the actors started, each of which waits until it is cancelled.
class BuildTable final : public core::SteamOps {
public:
    struct Update {
        fs::path install_dir;
        std::optional<std::uint64_t> target;
        bool validate { false };
    };

    void set_installed(fs::path const& install_dir, core::CoreErrorOr<std::optional<std::uint64_t>> build)
    {
        std::lock_guard lock { m_mutex };
        m_installed.insert_or_assign(install_dir, std::move(build));
    }
    void set_remote(core::CoreErrorOr<std::uint64_t> remote)
    {
        std::lock_guard lock { m_mutex };
        m_remote = std::move(remote);
    }
    std::vector<Update> updates() const
    {
        std::lock_guard lock { m_mutex };
        return m_updates;
    }
    int remote_queries() const { return m_remote_queries.load(); }

    boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() override { co_return core::CoreErrorOr<void> {}; }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(fs::path install_dir, std::optional<std::uint64_t> target,
        bool validate, core::ProgressCallback) override
    {
        {
            std::lock_guard lock { m_mutex };
            m_updates.push_back({ install_dir, target, validate });
        }
        // Polled, so the test's thread can end it without touching this executor's timer.
        boost::asio::steady_timer tick { co_await boost::asio::this_coro::executor };
        while (!m_released.load()) {
            tick.expires_after(10ms);
            auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec)
                break;
        }
        co_return core::fail(core::CoreError::cancelled("the test ended"));
    }
    /// Ends every update that waits, and every later one at once.
    void release() { m_released.store(true); }
    core::CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(fs::path const& install_dir) override
    {
        std::lock_guard lock { m_mutex };
        auto found = m_installed.find(install_dir);
        if (found == m_installed.end())
            return std::optional<std::uint64_t> {};
        return found->second;
    }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() override
    {
        ++m_remote_queries;
        std::lock_guard lock { m_mutex };
        co_return m_remote;
    }

private:
    mutable std::mutex m_mutex;
    std::map<fs::path, core::CoreErrorOr<std::optional<std::uint64_t>>> m_installed;
    core::CoreErrorOr<std::uint64_t> m_remote { std::uint64_t { 0 } };
    std::vector<Update> m_updates;
    std::atomic<int> m_remote_queries { 0 };
    std::atomic<bool> m_released { false };
};

/// The policy of these tests: instant stops, no automatic restarts while a test looks, no free-space demands. The
/// wait for Steam's answer and for an actor's end get the shared budget: each ends with its event, so only a test of
/// the limit itself, which sets its own, waits one out.
inline instance::ActorPolicy command_policy()
{
    auto policy = instance::testing::short_policy();
    policy.backoff_base = 1h;
    policy.backoff_max = 1h;
    policy.update_free_space = 1 << 20;
    policy.verify_free_space = 1 << 20;
    policy.remote_answer_limit = ward::testing::eventually_budget;
    policy.actor_exit_wait = ward::testing::eventually_budget;
    return policy;
}

struct UpdateCommandBench {
    ward::testing::TempDir data { "instance-commands" };
    std::shared_ptr<BuildTable> table = std::make_shared<BuildTable>();
    std::shared_ptr<core::SteamOps> steam;
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<hostwarden::plugin_ops::PluginOpSet> paldefender_busy = hostwarden::plugin_ops::PluginOpSet::make();
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<instance::InstanceManager> manager;
    std::shared_ptr<startup::AppState> app;
    std::shared_ptr<StateMap> state = std::make_shared<StateMap>();
    std::optional<Dispatcher> dispatcher;
    /// The event queue's far end, when the bench has a bus.
    std::optional<ward::rt::MailboxReceiver<events::UiEvent>> console;
    /// The manager's events since the bench was made.
    std::optional<instance::EventReceiver> manager_events;

    explicit UpdateCommandBench(std::shared_ptr<core::SteamOps> steam_ops = {}, instance::ActorPolicy policy = command_policy())
        : steam(steam_ops ? std::move(steam_ops) : std::shared_ptr<core::SteamOps> { table })
    {
        auto services = bench_services(data.path, std::move(policy), steam, processes,
            [control = control](core::InstanceSpec const&) -> core::ControlPlaneHandle { return control; }, Routing::Guarded);
        manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));
        manager_events.emplace(manager->subscribe());
        app = bench_app_state(data.path, manager, steam);
        app->paldefender_busy = paldefender_busy;
        app->network = network;
        state->manage(app);
        auto [sender, receiver] = ward::rt::make_mailbox<events::UiEvent>(256);
        auto bus = std::make_shared<events::EventBus>(runtime.executor());
        bus->event_queue = std::move(sender);
        console.emplace(std::move(receiver));
        state->manage(bus);
        dispatcher.emplace(command_list(), runtime.executor(), state);
    }
    ~UpdateCommandBench()
    {
        table->release();
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    /// A registered instance in `initial`; `live` hands its actor a running fake server.
    core::InstanceSpec add(std::string slug, instance::InstanceState initial, bool live = false, std::string id_suffix = "")
    {
        auto spec = instance::testing::test_spec(data / "servers" / slug);
        spec.slug = slug;
        if (!id_suffix.empty())
            spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-" + id_suffix);
        fs::create_directories(spec.install_dir);
        instance::InstanceRegistration registration { .spec = spec, .initial_state = std::move(initial) };
        if (live)
            registration.adopted = std::make_unique<ward::testing::FakeServerProcess>(processes->new_server());
        auto held = manager->lock_entries();
        auto handle = manager->register_instance(held, std::move(registration));
        held.entries().emplace(spec.id, instance::InstanceEntry { spec, std::move(handle) });
        return spec;
    }

    Answer call(std::string const& name, nlohmann::json args = nlohmann::json::object(), std::chrono::milliseconds budget = ward::testing::eventually_budget)
    {
        return await_call(*dispatcher, name, std::move(args), budget);
    }
    /// The failure text of a call that must fail.
    std::string failure(std::string const& name, nlohmann::json args) { return failure_text(name, call(name, std::move(args))); }

    /// The text of every Log event published since the last call.
    std::vector<std::string> log_events()
    {
        std::vector<std::string> lines;
        while (auto item = manager_events->try_recv())
            if (auto const* event = std::get_if<instance::ManagerEvent>(&*item))
                if (auto const* log = std::get_if<instance::event::Log>(&event->kind))
                    lines.push_back(log->message);
        return lines;
    }
};

} // namespace hostwarden::commands::testing

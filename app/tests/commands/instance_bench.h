#pragma once
// Test support for the instance commands: the dispatcher over a real instance manager whose actors run on the
// fakes (process control, SteamCMD, the server's REST API), a network layer double, a PalDefender set and an event
// bus whose console queue the test reads. Calls go in as the page sends them: a name and JSON arguments.

#include "actor/actor_support.h"
#include "manager/scripted_actor.h"
#include "commands/bench_support.h"

#include <boost/asio/ip/address.hpp>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/startup/app_state.h>
#include <mutex>
#include <thread>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::commands::testing {

using namespace std::chrono_literals;

/// The network layer as a test scripts it; every call is counted.
class FakeNetwork final : public netcfg::NetworkLayer {
public:
    /// None: the machine has no LAN route.
    std::optional<boost::asio::ip::address> lan { boost::asio::ip::make_address("192.168.1.20") };
    /// Set: the firewall rules cannot be written, with this text.
    std::optional<netcfg::RuleChangeFailure> firewall_failure;
    std::optional<netcfg::RuleChangeFailure> firewall_remove_failure;
    bool lease_recorded { false };
    std::optional<std::string> lease_read_failure;
    std::optional<netcfg::UnmapFailure> unmap_failure;
    std::optional<std::string> forget_failure;
    types::FirewallStatusDto firewall { types::FirewallStatus::Missing, std::nullopt };
    std::optional<std::string> map_failure;
    /// Set: runs first in every apply, on the apply's thread.
    std::function<void()> on_apply;
    types::UpnpStatusDto upnp {};
    std::optional<ward::core::InstanceSpec> upnp_status_spec; // What the last status was given to check the router with.

    std::atomic<int> lan_probes { 0 };
    std::atomic<int> firewall_applies { 0 };
    std::atomic<int> firewall_removes { 0 };
    std::atomic<int> unmaps { 0 };
    std::atomic<int> forgets { 0 };
    std::atomic<int> pending_retries { 0 };

    ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() override
    {
        ++lan_probes;
        if (!lan)
            return std::unexpected(ward::rt::Error::with_message("Network is unreachable"));
        return *lan;
    }
    std::expected<void, netcfg::RuleChangeFailure> apply_firewall_rules(ward::core::InstanceSpec) override
    {
        if (on_apply)
            on_apply();
        ++firewall_applies;
        if (firewall_failure)
            return std::unexpected(*firewall_failure);
        return {};
    }
    std::expected<void, netcfg::RuleChangeFailure> remove_firewall_rules(ward::core::InstanceSpec const&) override
    {
        ++firewall_removes;
        if (firewall_remove_failure)
            return std::unexpected(*firewall_remove_failure);
        return {};
    }
    types::FirewallStatusDto firewall_status(ward::core::InstanceSpec const&) override { return firewall; }
    std::expected<void, std::string> map_upnp_ports(ward::core::InstanceSpec, std::function<std::optional<ward::core::InstanceSpec>()>) override
    {
        if (map_failure)
            return std::unexpected(*map_failure);
        return {};
    }
    types::UpnpStatusDto upnp_status(std::string const&, std::optional<ward::core::InstanceSpec> const& spec) override
    {
        upnp_status_spec = spec;
        return upnp;
    }
    std::expected<bool, std::string> upnp_lease_recorded(std::string const&) override
    {
        if (lease_read_failure)
            return std::unexpected(*lease_read_failure);
        return lease_recorded;
    }
    boost::asio::awaitable<std::expected<void, netcfg::UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec) override
    {
        ++unmaps;
        if (unmap_failure)
            co_return std::unexpected(*unmap_failure);
        co_return std::expected<void, netcfg::UnmapFailure> {};
    }
    std::expected<void, std::string> forget_upnp_lease(std::string const&) override
    {
        ++forgets;
        if (forget_failure)
            return std::unexpected(*forget_failure);
        return {};
    }
    void retry_pending_unmaps() override { ++pending_retries; }
};

/// The dispatcher over a real manager on the fakes.
struct InstanceBench {
    ward::testing::TempDir data { "instance-commands-data" };
    ward::testing::TempDir installs { "instance-commands-installs" };
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    /// Every instance's REST API is this one.
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<plugin_ops::PluginOpSet> paldefender_busy = plugin_ops::PluginOpSet::make();
    std::shared_ptr<ward::instance::InstanceManager> manager;
    std::shared_ptr<startup::AppState> app;
    std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(runtime.executor());
    std::optional<ward::rt::MailboxReceiver<events::UiEvent>> console;
    std::shared_ptr<StateMap> state_map = std::make_shared<StateMap>();
    std::unique_ptr<Dispatcher> dispatcher;

    /// `clock`: the manager's (and so the countdowns'); a ManualClock suits instances played by puppets only.
    explicit InstanceBench(ward::instance::ActorPolicy policy = ward::instance::testing::short_policy(), ward::rt::Clock* clock = nullptr)
    {
        auto services = bench_services(data.path, std::move(policy), steam, processes,
            [control = control](ward::core::InstanceSpec const&) -> ward::core::ControlPlaneHandle { return control; }, Routing::Unguarded);
        if (clock)
            services.clock = clock;
        manager = std::make_shared<ward::instance::InstanceManager>(runtime.executor(), std::move(services));
        app = bench_app_state(data.path, manager, steam);
        app->paldefender_busy = paldefender_busy;
        app->network = network;
        auto [sender, receiver] = ward::rt::make_mailbox<events::UiEvent>(events::event_queue_capacity);
        bus->event_queue = std::move(sender);
        bus->outlet = std::make_shared<events::BatchOutlet>();
        console.emplace(std::move(receiver));
        state_map->manage(app);
        state_map->manage(bus);
        dispatcher = std::make_unique<Dispatcher>(command_list(), runtime.executor(), state_map);
    }
    ~InstanceBench()
    {
        dispatcher->stop(ward::testing::eventually_budget);
        {
            auto held = manager->lock_entries();
            held.entries().clear();
        }
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    /// A spec of a fresh instance; ids ascend with `n`, so rows come in `n` order.
    ward::core::InstanceSpec spec(int n, std::string slug)
    {
        auto spec = ward::instance::testing::test_spec(installs / slug);
        spec.id = *ward::core::InstanceId::parse(fmt::format("0190a6b2-7c3e-7d4f-8a1b-{:012}", n));
        spec.name = slug;
        spec.slug = std::move(slug);
        spec.ports = { .game = static_cast<std::uint16_t>(8211 + 10 * n), .query = static_cast<std::uint16_t>(27015 + 10 * n),
                       .rest = static_cast<std::uint16_t>(8212 + 10 * n) };
        return spec;
    }
    /// Registers the instance with a running actor in `initial`.
    ward::core::InstanceSpec add(ward::core::InstanceSpec spec, ward::instance::InstanceState initial = ward::instance::InstanceState::stopped())
    {
        auto held = manager->lock_entries();
        auto handle = manager->register_instance(held, ward::instance::InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
        held.entries().insert_or_assign(spec.id, ward::instance::InstanceEntry { spec, std::move(handle) });
        return spec;
    }

    /// Registers the instance with a handle whose actor the test plays: it sets the states and reads the mailbox.
    ward::instance::testing::HandleParts add_puppet(ward::core::InstanceSpec const& spec, ward::instance::InstanceState initial)
    {
        auto parts = ward::instance::testing::make_handle_parts(std::move(initial), spec);
        auto held = manager->lock_entries();
        held.entries().insert_or_assign(spec.id, ward::instance::InstanceEntry { spec, parts.handle });
        return parts;
    }

    /// One call as the page makes it; waits for the answer.
    Answer call(std::string const& name, nlohmann::json args = nlohmann::json::object()) { return await_call(*dispatcher, name, std::move(args)); }
    /// A call answered later; the test waits on the future.
    std::future<Answer> call_async(std::string const& name, nlohmann::json args) { return start_call(*dispatcher, name, std::move(args)); }
    /// The failure text of a call that must fail.
    std::string failure(std::string const& name, nlohmann::json args = nlohmann::json::object()) { return failure_text(name, call(name, std::move(args))); }

    /// The console lines pushed so far, in order.
    std::vector<events::UiEvent> console_lines()
    {
        std::vector<events::UiEvent> lines;
        while (auto line = console->try_recv())
            lines.push_back(std::move(*line));
        return lines;
    }

    ward::instance::InstanceState state_of(ward::core::InstanceId id)
    {
        return manager->instance_state(id).value_or(ward::instance::InstanceState::broken("not registered"));
    }
    /// Waits until the instance's state passes `accept`; answers the last state seen.
    template<typename Accept>
    ward::instance::InstanceState wait_for(ward::core::InstanceId id, Accept accept)
    {
        return ward::testing::eventually_seen([&] { return state_of(id); }, accept);
    }
    ward::instance::InstanceState wait_for(ward::core::InstanceId id, ward::instance::InstanceState const& wanted)
    {
        return wait_for(id, [&](ward::instance::InstanceState const& state) { return state == wanted; });
    }
};

inline nlohmann::json id_args(ward::core::InstanceSpec const& spec) { return { { "id", spec.id.text() } }; }

} // namespace hostwarden::commands::testing

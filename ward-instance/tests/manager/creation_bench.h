#pragma once

// A manager over the fakes for the create and import tests: its own runtime, data folder and install root, and a
// way to run an operation's coroutine to its end from the test thread.

#include "actor/actor_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <ward/instance/manager/registry.h>
#include <ward/rt/runtime.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>

namespace ward::instance::testing {

struct CreationBench {
    ward::testing::TempDir data { "creation-data" };
    ward::testing::TempDir root { "creation-root" };
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;

    CreationBench()
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = short_policy();
        services.steam = steam;
        services.process_control = processes;
        services.control_plane_factory = std::make_shared<ControlFactory const>(
            [](core::InstanceSpec const&) { return std::make_shared<ward::testing::FakeControlPlane>(); });
        services.notifier = std::make_shared<core::NoopNotifier>();
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
    }
    ~CreationBench()
    {
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    /// Runs the operation on the runtime and waits for its answer.
    template<typename T>
    T run(boost::asio::awaitable<T> operation)
    {
        return boost::asio::co_spawn(runtime.executor(), std::move(operation), boost::asio::use_future).get();
    }

    /// Registers an instance directly, as the start-up load would.
    void add_existing(std::string slug, core::PortAssignment ports, std::filesystem::path install_dir = {})
    {
        auto spec = test_spec(install_dir.empty() ? root.path / slug : install_dir);
        spec.id = core::InstanceId::mint();
        spec.name = slug;
        spec.slug = std::move(slug);
        spec.ports = ports;
        auto held = manager->lock_entries();
        auto handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = InstanceState::stopped() });
        held.entries().emplace(spec.id, InstanceEntry { spec, std::move(handle) });
    }

    std::size_t registered() { return manager->list_instances().size(); }
};

/// The ports an empty machine gives its first instance.
inline constexpr core::PortAssignment first_ports { .game = 8211, .query = 27015, .rest = 8212 };

} // namespace ward::instance::testing

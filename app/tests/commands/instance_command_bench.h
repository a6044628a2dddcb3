#pragma once

// Test support for the instance commands: the real dispatcher and instance manager (with its real actors) over
// the fake SteamCMD and process control, an application state of its own, and install seams whose free-space
// figure, consent answer and file system the test chooses.

#include "commands/bench_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/commands/install_seams.h>
#include <hostwarden/notify/swappable_notify.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/startup/app_state.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/async_mutex.h>
#include <ward/rt/runtime.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

namespace hostwarden::commands::testing {

inline constexpr std::uint64_t gib = std::uint64_t { 1 } << 30;

struct InstanceCommandBench {
    ward::testing::TempDir data { "instance-command-data" };
    ward::testing::TempDir roots { "instance-command-roots" };
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<ward::testing::FakeProcessControl> processes = std::make_shared<ward::testing::FakeProcessControl>();
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<ward::instance::WorldOpState> world_ops;
    std::shared_ptr<ward::instance::InstanceManager> manager;
    std::shared_ptr<startup::AppState> app;
    std::shared_ptr<InstallSeams> seams = std::make_shared<InstallSeams>();
    std::shared_ptr<StateMap> state = std::make_shared<StateMap>();
    std::optional<Dispatcher> dispatcher;

    // What the probe answers and what it was asked, and what the consent prompt answers and was asked.
    std::mutex mutex;
    std::optional<std::uint64_t> free { 100 * gib };
    std::vector<std::filesystem::path> measured;
    bool consent { false };
    std::vector<std::filesystem::path> asked;
    /// Called on the pool with each measured folder, before the answer.
    std::function<void(std::filesystem::path const&)> on_measure;

    InstanceCommandBench()
    {
        auto services = bench_services(data.path, ward::instance::ActorPolicy {}, steam, processes,
            [](ward::core::InstanceSpec const&) { return std::make_shared<ward::testing::FakeControlPlane>(); }, Routing::Guarded);
        world_ops = services.world_ops;
        manager = std::make_shared<ward::instance::InstanceManager>(runtime.executor(), std::move(services));
        app = bench_app_state(data.path, manager, steam);
        app->notifier = std::make_shared<notify::SwappableNotify>();
        app->create_lock = std::make_shared<ward::rt::AsyncMutex>();
        app->paldefender_busy = hostwarden::plugin_ops::PluginOpSet::make();
        seams->free_bytes = [this](std::filesystem::path const& folder) {
            if (on_measure)
                on_measure(folder);
            std::lock_guard lock { mutex };
            measured.push_back(folder);
            return free;
        };
        seams->confirm_unprotected_root = [this](std::filesystem::path const& root) {
            std::lock_guard lock { mutex };
            asked.push_back(root);
            return consent;
        };
        seams->root_platform = install_root_acl::real_platform();
        state->manage(app);
        state->manage(seams);
        dispatcher.emplace(command_list(), runtime.executor(), state);
    }
    ~InstanceCommandBench()
    {
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    /// Starts a call; the future holds its answer.
    std::future<Answer> start(std::string const& name, nlohmann::json args) { return start_call(*dispatcher, name, std::move(args)); }
    Answer call(std::string const& name, nlohmann::json args) { return await_call(*dispatcher, name, std::move(args)); }
    /// The answer's failure text; a success fails the test.
    std::string failure(std::string const& name, nlohmann::json args) { return failure_text(name, call(name, std::move(args))); }
    /// The answer's value; a failure fails the test.
    nlohmann::json value(std::string const& name, nlohmann::json args) { return answer_value(name, call(name, std::move(args))); }

    std::vector<std::filesystem::path> measured_folders()
    {
        std::lock_guard lock { mutex };
        return measured;
    }
    std::size_t registered() { return manager->list_instances().size(); }
    /// The stored profiles' file names.
    std::vector<std::string> profiles()
    {
        std::vector<std::string> names;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator { ward::core::instances_dir(data.path), error })
            if (entry.path().extension() == ".json")
                names.push_back(entry.path().filename().string());
        return names;
    }
    /// Registers an instance directly, as the start-up load would.
    ward::core::InstanceId add_existing(std::string slug, ward::core::PortAssignment ports, std::filesystem::path install_dir,
                                        ward::instance::InstanceState initial = ward::instance::InstanceState::stopped())
    {
        ward::core::InstanceSpec spec;
        spec.id = ward::core::InstanceId::mint();
        spec.name = slug;
        spec.slug = std::move(slug);
        spec.install_dir = std::move(install_dir);
        spec.ports = ports;
        spec.max_players = 16;
        spec.admin_password = "s3cret";
        auto held = manager->lock_entries();
        auto handle = manager->register_instance(held, ward::instance::InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
        held.entries().emplace(spec.id, ward::instance::InstanceEntry { spec, std::move(handle) });
        return spec.id;
    }
};

} // namespace hostwarden::commands::testing

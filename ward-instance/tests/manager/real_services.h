#pragma once

// Test support: the manager's services over the real machine, as the application builds them: a ProcessBackend
// whose kill confirmations only a fault waits out, the REST client, the /proc process functions, and the standard routing guards over the
// same world-operation state the manager keeps. Shared by the end-to-end tests and the manager driver program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <ward/api/rest_client.h>
#include <ward/core/seams/notifier.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/machine_processes.h>
#include <ward/instance/manager/registry.h>
#include <ward/proc/process_backend.h>
#include <ward/testing/eventually.h>

namespace ward::instance::testing {

/// A ProcessBackend whose kill confirmations end as soon as the tree is gone: their budget only a fault waits out.
/// Its servers run under the keeper, as the application's do.
inline std::unique_ptr<proc::ProcessBackend> real_backend(boost::asio::any_io_executor executor)
{
    using std::chrono::milliseconds;
    return std::make_unique<proc::ProcessBackend>(std::move(executor),
        proc::ProcessBackendSettings { .log = {}, .kill = proc::KillBudget { .empty_wait = milliseconds(60'000), .poll = milliseconds(20) },
            .root_reap_wait = milliseconds(60'000), .cgroup = proc::CgroupUse::Auto, .keeper = std::filesystem::path(WARD_HOSTWARDEN_KEEPER),
            .keeper_wait = milliseconds(60'000) });
}

/// The services of a manager on `data_root`; `backend` must outlive the manager's tasks.
inline ManagerServices real_services(
    std::filesystem::path data_root, ActorPolicy policy, std::shared_ptr<core::SteamOps> steam, proc::ProcessBackend& backend)
{
    ManagerServices services;
    services.data_root = std::move(data_root);
    services.policy = std::move(policy);
    services.steam = std::move(steam);
    services.process_control = std::shared_ptr<proc::ProcessControl>(&backend, [](proc::ProcessControl*) { });
    services.control_plane_factory = std::make_shared<ControlFactory const>([](core::InstanceSpec const& spec) -> core::ControlPlaneHandle {
        return std::make_shared<api::RestClient>(spec.ports.rest, spec.admin_password, api::RestProfile::control());
    });
    services.notifier = std::make_shared<core::NoopNotifier>();
    services.process_functions = machine_process_functions();
    services.server_verdict = machine_server_verdict();
    services.world_ops = WorldOpState::make();
    services.routing_guards = standard_routing_guards(services);
    return services;
}

/// The actor's timings shortened where the application's would make a test slow; the server's boot and its
/// graceful stop get the shared budget, which each ends as soon as the server has answered or left.
inline ActorPolicy end_to_end_policy()
{
    ActorPolicy policy;
    policy.boot_timeout = ward::testing::eventually_budget;
    policy.exit_timeout = ward::testing::eventually_budget;
    policy.backoff_base = std::chrono::milliseconds(50);
    policy.backoff_max = std::chrono::milliseconds(500);
    policy.health_interval = std::chrono::milliseconds(200);
    policy.sample_interval = std::chrono::seconds(1);
    policy.shutdown_wait_secs = 0;
    policy.update_free_space = 1 << 20; // The test machine's disks decide nothing here.
    policy.verify_free_space = 1 << 20;
    return policy;
}

} // namespace ward::instance::testing

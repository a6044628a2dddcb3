#include <hostwarden/startup/manager_services.h>
#include <hostwarden/startup/stop_list.h>
#include <ward/api/rest_client.h>
#include <ward/core/catalog/catalog.h>
#include <ward/instance/manager/forward_notes.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/machine_processes.h>
#include <ward/proc/keeper.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/process_backend.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/proc/service_unit.h>
#include <ward/rt/log.h>

namespace hostwarden::startup {

namespace instance = ward::instance;

instance::ManagerServices application_manager_services(std::filesystem::path data_root, boost::asio::any_io_executor executor,
    std::shared_ptr<ward::core::SteamOps> steam, std::shared_ptr<ward::core::Notifier> notifier,
    std::shared_ptr<instance::SharedConsoleWindow> console_window, StopList& stops)
{
    instance::ManagerServices services;
    auto cgroup_scope = ward::proc::cgroup_scope_for(data_root);
    services.data_root = std::move(data_root);
    services.policy.console_window = std::move(console_window);
    services.steam = std::move(steam);
    // Each server's own log: 10 MiB a file, ten files kept. The job cgroups go in a folder of this data folder's.
    // Each server runs under the keeper beside this program, which keeps its exit status for a later run when
    // this one is gone.
    std::error_code error;
    auto const program = std::filesystem::read_symlink("/proc/self/exe", error);
    auto keeper = error ? std::nullopt : ward::proc::keeper_beside(program);
    if (!keeper)
        ward::rt::log::warn("hostwarden_lib",
            "the server keeper is not installed beside Hostwarden, so a server that outlives this run will have no exit code when it is taken back",
            { { "expected", (program.parent_path() / ward::proc::keeper_program_name).string() } });
    // The job cgroups go inside this program's own: a service manager that stops its unit by the cgroup would end them too.
    (void)ward::proc::warn_when_in_service_unit();
    // The output pumps of all servers hold at most 32 MiB of lines in flight together, 1 MiB of it kept for each
    // server, so ten flooding servers stay within 64 MiB while a lone busy one rides out a second of a stalled writer
    // (docs/decisions/2026-12-25-smaller-pump-budget.md).
    auto backend = std::make_shared<ward::proc::ProcessBackend>(std::move(executor),
        ward::proc::ProcessBackendSettings { .log = { .size_cap = 10'485'760, .keep = 10 },
            .cgroup_scope = std::move(cgroup_scope),
            .keeper = std::move(keeper),
            .pump_budget = { .total = std::size_t { 32 } << 20, .floor = std::size_t { 1 } << 20 } });
    // Its reapers and exit watchers use it until they end; they go before the runtime does.
    stops.add("process backend", [backend] { return backend->stop(); },
              "the process backend's tasks were still running when their shutdown budget was spent");
    services.process_control = std::move(backend);
    // Every client of an instance asks the instance's listener proof before its password goes out; the actor keeps
    // the proof's tree current. The occupancy probe's client below asks whatever answers on a port no server of ours
    // is known to hold (a server started outside Hostwarden) for its world, so it proves only that the listener
    // is this account's (or root's): another account's listener never receives the password.
    auto proofs = std::make_shared<ward::proc::RestListenerProofs>();
    services.rest_proofs = proofs;
    services.control_plane_factory = std::make_shared<instance::ControlFactory const>([proofs](ward::core::InstanceSpec const& spec) -> ward::core::ControlPlaneHandle {
        return std::make_shared<ward::api::RestClient>(spec.ports.rest, spec.admin_password, ward::api::RestProfile::control(), proofs->for_instance(spec.id));
    });
    auto account_proof = std::make_shared<ward::proc::AccountListenerProof>();
    services.probe_control_plane_factory = std::make_shared<instance::ControlFactory const>([account_proof](ward::core::InstanceSpec const& spec) -> ward::core::ControlPlaneHandle {
        return std::make_shared<ward::api::RestClient>(spec.ports.rest, spec.admin_password, ward::api::RestProfile::polling(), account_proof);
    });
    services.notifier = std::move(notifier);
    services.process_functions = instance::machine_process_functions();
    services.process_functions->self_elevated = ward::proc::process_is_elevated() ? instance::Elevation::Yes : instance::Elevation::No;
    services.server_verdict = instance::machine_server_verdict();
    services.world_ops = instance::WorldOpState::make();
    services.routing_guards = instance::standard_routing_guards(services);
    // The built-in settings catalog: the drift check after each SteamCMD run compares the shipped defaults with it.
    services.note_forwarder = instance::make_note_forwarder(
        std::make_shared<instance::SettingsCatalog const>(instance::settings_catalog_of(ward::core::catalog::force_settings_catalog())));
    services.notification_worker = instance::make_notification_worker();
    return services;
}

} // namespace hostwarden::startup

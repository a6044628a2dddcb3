#include <fmt/format.h>
#include <hostwarden/appsettings/auto_restart_prefs.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/startup/startup_task.h>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/manager/leftover_sweep.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace asio = boost::asio;
namespace core = ward::core;
namespace instance = ward::instance;

namespace {

/// Queues the preference in the instance's mailbox, waiting for room. No routing guard applies: a runtime setting
/// is taken in whatever state the actor is in.
asio::awaitable<core::CoreErrorOr<void>> restore_auto_restart(std::shared_ptr<instance::InstanceManager> manager, core::InstanceId id, bool enabled)
{
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    instance::ActorCommand command = instance::command::SetAutoRestart { enabled };
    std::shared_ptr<instance::RoutingGuards const> no_guards;
    auto queued = co_await instance::dispatch_actor_command(std::move(entry->spec), std::move(entry->handle), std::move(no_guards), std::move(command));
    co_return queued;
}

} // namespace

StartupTaskInput startup_task_input(
    std::shared_ptr<instance::InstanceManager> manager, appsettings::AppSettings const& settings, std::filesystem::path const& data_folder)
{
    std::vector<appsettings::RegisteredInstance> registered;
    for (auto const& [spec, state] : manager->list_instances())
        registered.emplace_back(spec.id.text(), spec.name);
    StartupTaskInput input;
    input.auto_restart = appsettings::parse_instance_keys(registered, settings);
    input.backup_root = folders::effective_backup_root(settings, data_folder);
    input.keep_last = settings.keep_last;
    input.auto_start = settings.auto_start_servers ? AutoStart::On : AutoStart::Off;
    input.backup_sweep = instance::WorldOpState::hold_for_startup_sweep(manager->world_op_state(), instance::registered_ids(*manager));
    input.manager = std::move(manager);
    return input;
}

asio::awaitable<void> run_startup_task(StartupTaskInput input)
{
    instance::set_schedule_context(*input.manager, input.backup_root, input.keep_last);
    // First, as the requests it holds wait for it: partial archives of interrupted backups, now that the backup
    // folder is known (the load swept the rest).
    co_await instance::sweep_interrupted_backups(input.manager, std::move(input.backup_sweep));

    // One pair at a time: each send completes before the next look-up, and all of them before the first Start,
    // so every server the auto-start launches already runs under its restored preference (an actor takes its
    // mailbox in order).
    for (auto const& [id, enabled] : input.auto_restart) {
        auto restored = co_await restore_auto_restart(input.manager, id, enabled);
        if (!restored)
            ward::rt::log::warn(log_target, "auto-restart preference restore failed", { { "instance", id.text() }, { "error", restored.error().text() } });
    }

    if (input.auto_start == AutoStart::On) {
        // A fresh listing: instances registered, removed or changed since the input was built are seen as they are.
        auto const rows = input.manager->list_instances();
        for (auto const& [spec, state] : rows) {
            if (state.kind() != instance::StateKind::Stopped)
                continue; // A reattached server runs already; a crashed or broken one waits for the operator.
            instance::ActorCommand start = instance::command::Start {};
            auto started = co_await instance::command_instance(input.manager, spec.id, std::move(start));
            if (!started)
                ward::rt::log::warn(log_target, "auto-start failed", { { "instance", spec.id.text() }, { "error", started.error().text() } });
        }
    }

    // After the starts, which a search for a router (seconds without one) must not hold up.
    if (input.network) {
        // NB: named, not a temporary: g++ 12 destroys a temporary of a co_await expression twice.
        auto retry = [network = input.network] { network->retry_pending_unmaps(); };
        co_await ward::rt::on_blocking_pool(std::move(retry));
    }
}

} // namespace hostwarden::startup

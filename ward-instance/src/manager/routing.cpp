#include <ward/instance/manager/routing.h>

#include <ward/instance/actor/space.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/world_ops.h>

namespace ward::instance {

namespace asio = boost::asio;

asio::awaitable<core::CoreErrorOr<void>> dispatch_actor_command(
    core::InstanceSpec spec, ActorHandle handle, std::shared_ptr<RoutingGuards const> guards, ActorCommand command)
{
    if (command.touches_install() && guards && guards->startup_sweep_finished && !co_await guards->startup_sweep_finished(spec.id))
        co_return core::fail(core::CoreError::cancelled(fmt::format(
            "the {} of {} was called off while it waited for the start-up clean-up of that instance's folders", command.name(), spec.slug)));
    if (command.touches_install() && guards && guards->world_op_holds && guards->world_op_holds(spec.id)) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to {} {}: a restore, migration, WorldOption repair or backup owns this instance's install directory right now",
            command.name(), spec.slug)));
    }
    bool const runs_steamcmd = command.is<command::Install>() || command.is<command::Update>();
    // A server of the instance's own is the actor's to stop before SteamCMD runs; any other is a stranger's.
    if (runs_steamcmd && guards && guards->install_unserved && !handle.current_state().is<state::Running>()) {
        auto probing = guards->install_unserved(spec, std::string { command.name() }); // NB: named first (g++ 12).
        auto unserved = co_await std::move(probing);
        if (!unserved)
            co_return core::fail(std::move(unserved).error());
    }
    if (command.is<command::Start>() && guards && guards->ports_free) {
        auto ports = guards->ports_free(spec.ports);
        if (!ports)
            co_return core::fail(std::move(ports).error());
    }
    bool const queued = co_await handle.send(std::move(command));
    if (!queued)
        co_return core::fail(core::CoreError::proc(fmt::format("instance {}: its actor task is no longer running", spec.id.text())));
    co_return core::CoreErrorOr<void> {};
}

asio::awaitable<core::CoreErrorOr<void>> command_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id, ActorCommand command)
{
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    // Held until the command is queued: a delete does not begin meanwhile, and one that has begun gets nothing.
    auto const pass = WorldOpState::enter_command(manager->world_op_state(), id);
    if (!pass)
        co_return core::fail(being_deleted_refusal(command.operator_action(), entry->spec.slug));
    auto guards = manager->routing_guards();
    auto result = co_await dispatch_actor_command(std::move(entry->spec), std::move(entry->handle), std::move(guards), std::move(command));
    co_return result;
}

core::CoreErrorOr<bool> check_steam_work_allowed(InstanceManager& manager, core::InstanceId id, std::string_view verb, std::string_view slug)
{
    auto state = manager.instance_state(id);
    if (!state)
        return core::fail(unknown_instance(id));
    auto in_transition = [&](std::string_view phrase) {
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "{} refused: {} is {}. Running SteamCMD over it now would stop it again mid-transition — try again once it has settled. Nothing has been changed.",
            verb, slug, phrase)));
    };
    switch (state->kind()) {
    case StateKind::NotInstalled:
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "{} refused: {} is not installed yet, so there are no server files to work on. Install it first. Nothing has been changed.", verb, slug)));
    case StateKind::Installing: return in_transition("still installing");
    case StateKind::Starting: return in_transition("still starting up");
    case StateKind::Stopping: return in_transition("still stopping");
    case StateKind::Updating: return in_transition("already running an update");
    case StateKind::Stopped:
    case StateKind::Running: return true;
    case StateKind::Crashed:
    case StateKind::CrashLoop:
    case StateKind::Broken: return false;
    }
    return false;
}

std::optional<std::string> update_backup_refusal(
    core::InstanceSpec const& spec, std::optional<std::filesystem::path> const& backup_root, SteamWork work, ActorPolicy const& policy)
{
    if (!backup_root && instance_holds_world(spec)) {
        return std::string { "Update refused: no backup root is configured, so the world this instance holds cannot be archived before "
                             "SteamCMD rewrites the install. Nothing was changed." };
    }
    bool const verify = work == SteamWork::Verify;
    return preflight_update_free_space(spec.install_dir, verify ? policy.verify_free_space : policy.update_free_space, verify);
}

std::string depot_regression_refusal(std::uint64_t remote, std::uint64_t installed)
{
    return fmt::format("Update refused: the depot answers build {}, which is OLDER than the installed build {}. That is a depot regression or a "
                       "version check that never reached Steam, not an update — updating would roll this server's files backwards. Nothing has "
                       "been changed.",
        remote, installed);
}

} // namespace ward::instance

// The per-instance tunings, changed without restarting the server: the memory watchdog's threshold (stored in the
// profile, published to the actor and sent to it), the automatic restart after a crash (stored in app.json and
// sent to the actor) and the automatic-update policy (stored in the profile only; the update watch reads the
// registered definition when it decides).

#include <fmt/format.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/instance_records.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/manager/stop_instance.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace core = ward::core;
namespace instance = ward::instance;

/// The lowest memory threshold a server can live with: it idles at around 941 MiB.
constexpr std::uint32_t rss_threshold_floor_mb = 2048;

core::CoreError actor_gone(core::InstanceId id) { return core::CoreError::proc(fmt::format("instance {}: its actor task is no longer running", id.text())); }

/// Changes the registered definition: under the change lock the profile is written first (validated by the
/// store), and only then is the registered copy replaced, under the entries lock; a failure changes nothing.
/// Answers the new definition with a copy of the actor's handle. Blocking pool.
core::CoreErrorOr<instance::InstanceEntry> replace_registered_spec(instance::InstanceManager& manager, core::InstanceId id,
                                                                   std::function<void(core::InstanceSpec&)> const& change, bool publish)
{
    auto changing = manager.lock_changes();
    auto spec = manager.find_instance_spec(id);
    if (!spec)
        return core::fail(instance::unknown_instance(id));
    change(*spec);
    if (auto saved = core::save_profile(manager.data_root(), *spec); !saved)
        return core::fail(std::move(saved).error());
    auto held = manager.lock_entries();
    auto found = held.entries().find(id);
    if (found == held.entries().end())
        return core::fail(instance::unknown_instance(id));
    if (publish)
        instance::publish_spec(found->second.handle, *spec);
    found->second.spec = *spec;
    return instance::InstanceEntry { std::move(*spec), instance::clone_actor_handle(found->second.handle) };
}

asio::awaitable<Outcome> instance_set_rss_threshold_body(Invocation invocation)
{
    auto args = instance_args(invocation, {}, arg::optional_u32("mb"));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& state = args->state;
    auto const id = args->id;
    auto const mb = std::get<0>(args->values);
    if (mb && *mb < rss_threshold_floor_mb)
        co_return std::unexpected(error::to_cmd_err("instance_set_rss_threshold",
            core::CoreError::invalid_spec(fmt::format("a memory restart threshold of {} MB is below the {} MB floor: a Palworld server idles at around "
                                                      "941 MiB, so this would restart the server continuously. Use {} or higher, or clear the threshold "
                                                      "to turn the watchdog off.",
                                                      *mb, rss_threshold_floor_mb, rss_threshold_floor_mb))));

    auto manager = state->manager;
    auto const threshold = mb;
    auto store = [manager, id, threshold] {
        return replace_registered_spec(*manager, id, [&](core::InstanceSpec& spec) { spec.rss_restart_mb = threshold; }, true);
    };
    auto stored = co_await run_blocking_job("instance_set_rss_threshold", std::move(store));
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    if (!*stored)
        co_return std::unexpected(error::to_cmd_err("instance_set_rss_threshold", stored->error()));
    // The profile and the registered definition keep the new value even when the actor has ended.
    instance::ActorCommand command = instance::command::SetRssThreshold { threshold };
    bool const sent = co_await instance::mailbox_send((*stored)->handle, std::move(command));
    if (!sent)
        co_return std::unexpected(error::to_cmd_err("instance_set_rss_threshold", actor_gone(id)));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_set_auto_restart_body(Invocation invocation)
{
    auto args = instance_args(invocation, {}, arg::boolean("enabled"));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& state = args->state;
    auto const id = args->id;
    auto const enabled = std::get<0>(args->values);

    // Mended: an unknown id is refused before app.json is touched, so a late call after a delete cannot bring
    // back the preferences the delete cleared.
    auto manager = state->manager;
    if (!manager->find_instance_spec(id))
        co_return std::unexpected(error::to_cmd_err("instance_set_auto_restart", instance::unknown_instance(id)));
    auto store = [settings = state->settings_store, key = id.text(), on = enabled] {
        return settings.modify([&](appsettings::AppSettings& edited) { appsettings::instance_prefs_or_default(edited.instances, key).auto_restart = on; });
    };
    auto saved = co_await run_blocking_job("instance_set_auto_restart", std::move(store));
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    if (!*saved)
        co_return std::unexpected(error::to_cmd_err("instance_set_auto_restart", saved->error()));
    auto sent = co_await instance::command_instance(manager, id, instance::command::SetAutoRestart { enabled });
    if (!sent)
        co_return std::unexpected(error::to_cmd_err("instance_set_auto_restart", sent.error()));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_set_update_policy_body(Invocation invocation)
{
    auto args = instance_args(invocation, {}, arg::record<core::UpdatePolicy>("policy", types::read_update_policy));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& state = args->state;
    auto const id = args->id;
    auto const& policy = std::get<0>(args->values);

    // `store_update_policy`: nothing is sent to the actor; the update watch reads the registered definition.
    auto manager = state->manager;
    auto store_update_policy = [manager, id, policy]() -> std::optional<std::string> {
        auto stored = replace_registered_spec(*manager, id, [&](core::InstanceSpec& spec) { spec.update_policy = policy; }, false);
        if (!stored)
            return error::to_cmd_err("instance_set_update_policy", stored.error());
        return std::nullopt;
    };
    auto failure = co_await run_blocking_job("instance_set_update_policy", std::move(store_update_policy));
    if (!failure)
        co_return std::unexpected(std::move(failure).error());
    if (*failure)
        co_return std::unexpected(std::move(**failure));
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> instance_tuning_bodies()
{
    return {
        { "instance_set_rss_threshold", {}, instance_set_rss_threshold_body },
        { "instance_set_auto_restart", {}, instance_set_auto_restart_body },
        { "instance_set_update_policy", {}, instance_set_update_policy_body },
    };
}

} // namespace hostwarden::commands

// `instance_delete`: the manager's `delete_instance` (stop, end the actor, unregister, trash the profile), then a
// best-effort sweep of everything else keyed to the id: firewall rules, prefs in app.json, bans, metrics rows, the
// cached REST client, the router mapping with its lease record, and a notifier rebuilt without the instance.
// Once the instance is unregistered the command answers null whatever the sweep meets; each failure is a log line.
// Log target `hostwarden_lib::commands` (the lease-file warning `hostwarden_lib::netcfg`).

#include <fmt/ranges.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_bans.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/refresh_notifier.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/notify/swappable_notify.h>
#include <hostwarden/startup/app_state.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/instance/manager/delete_instance.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;
using ward::core::CoreErrorOr;
using ward::core::InstanceId;
using ward::core::InstanceSpec;
namespace log = ward::rt::log;

constexpr std::string_view delete_command = "instance_delete";
constexpr std::string_view netcfg_target = "hostwarden_lib::netcfg";

/// Removes the instance's prefs entry; app.json is written only when there was one.
CoreErrorOr<bool> clear_instance_prefs(appsettings::AppSettingsStore const& store, std::string const& id_text)
{
    return store.modify_if([&](appsettings::AppSettings& settings) { return settings.instances.erase(id_text) > 0; });
}

/// `DELETE FROM metrics WHERE instance = ?1`, refused by the store's write guard after a failed integrity check.
CoreErrorOr<void> clear_instance_metrics(std::shared_ptr<ward::core::metrics::MetricsStore> const& store, InstanceId id)
{
    if (!store)
        return ward::core::fail(ward::core::CoreError::metrics("the metrics database is not open"));
    auto removed = ward::core::metrics::delete_instance_metrics(*store, id);
    if (!removed)
        return ward::core::fail(std::move(removed).error());
    return {};
}

asio::awaitable<void> sweep_prefs(std::shared_ptr<AppState> state, std::string id_text)
{
    auto clear = [store = state->settings_store, id_text] { return clear_instance_prefs(store, id_text); };
    auto cleared = co_await ward::rt::on_blocking_pool(std::move(clear));
    if (!cleared)
        log::warn(log_target, "could not clear the deleted instance's prefs", { { "instance", id_text }, { "error", cleared.error().text() } });
}

asio::awaitable<void> sweep_bans(std::shared_ptr<AppState> state, InstanceId id)
{
    if (!state->bans)
        co_return; // No ban store in this state: there are no bans to clear.
    auto clear = [bans = state->bans, id] { return bans->clear_instance_bans(id); };
    auto joined = co_await ward::rt::on_blocking_pool_or_error(std::move(clear));
    if (!joined)
        log::warn(log_target, "bans clear task failed on instance delete", { { "instance", id.text() }, { "error", joined.error().message } });
    else if (auto const& cleared = *joined; !cleared)
        log::warn(log_target, "could not clear the deleted instance's bans", { { "instance", id.text() }, { "error", cleared.error().text() } });
}

asio::awaitable<void> sweep_metrics(std::shared_ptr<AppState> state, InstanceId id)
{
    auto clear = [store = state->metrics, id] { return clear_instance_metrics(store, id); };
    auto joined = co_await ward::rt::on_blocking_pool_or_error(std::move(clear));
    if (!joined)
        log::warn(log_target, "metrics clear task failed on instance delete", { { "instance", id.text() }, { "error", joined.error().message } });
    else if (auto const& cleared = *joined; !cleared)
        log::warn(log_target, "could not clear the deleted instance's metrics", { { "instance", id.text() }, { "error", cleared.error().text() } });
}

/// The cached REST client goes with the instance, and the admin password it was built with with it.
void sweep_rest_client(AppState const& state, InstanceId id)
{
    if (state.rest_client_cache)
        state.rest_client_cache->forget(id);
}

asio::awaitable<void> sweep_firewall(std::shared_ptr<AppState> state, std::string id_text, std::optional<InstanceSpec> spec)
{
    if (!spec || !state->network)
        co_return;
    auto remove = [network = state->network, spec = std::move(*spec)] { return network->remove_firewall_rules(spec); };
    auto removed = co_await ward::rt::on_blocking_pool(std::move(remove));
    if (!removed)
        log::debug(log_target, "firewall_remove on delete failed", { { "instance", id_text }, { "error", removed.error().text() } });
}

/// Whether `upnp.json` records a mapping for the instance; an unreadable record is assumed to, so the unmap is
/// still attempted.
bool lease_recorded(netcfg::NetworkLayer& network, std::string const& id_text)
{
    auto recorded = network.upnp_lease_recorded(id_text);
    if (!recorded) {
        log::warn(netcfg_target, "the UPnP lease file could not be read; assuming a mapping exists so the unmap is still attempted",
            { { "error", recorded.error() }, { "instance", id_text } });
        return true;
    }
    return *recorded;
}

asio::awaitable<void> sweep_router_mapping(std::shared_ptr<AppState> state, std::string id_text, std::optional<InstanceSpec> spec)
{
    if (!state->network)
        co_return;
    auto look_up = [network = state->network, id_text] { return lease_recorded(*network, id_text); };
    bool const recorded = co_await ward::rt::on_blocking_pool(std::move(look_up));
    if (recorded) {
        if (!spec) {
            log::warn(log_target, "a UPnP lease was recorded but the spec is gone, so its ports are unknown", { { "instance", id_text } });
            co_return;
        }
        auto unmapped = co_await state->network->unmap_upnp_ports(*spec);
        if (!unmapped) {
            log::warn(log_target, "could not remove all of the deleted instance's UPnP mappings; the lease record is kept so Unmap can still reach them",
                { { "instance", id_text }, { "surviving_ports", fmt::format("{}", fmt::join(unmapped.error().surviving_ports, ",")) },
                    { "error", unmapped.error().message } });
            co_return;
        }
        log::info(log_target, "removed the deleted instance's UPnP mapping", { { "instance", id_text } });
    }
    auto forget = [network = state->network, id_text] { return network->forget_upnp_lease(id_text); };
    auto forgotten = co_await ward::rt::on_blocking_pool(std::move(forget));
    if (!forgotten)
        log::warn(log_target, "could not clear the deleted instance's UPnP lease record", { { "instance", id_text }, { "error", forgotten.error() } });
}

asio::awaitable<Outcome> instance_delete_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto const state = target->state;
    auto const id = target->id;
    auto const id_text = id.text();

    // Kept before the registry forgets it: the firewall and router steps need its slug and ports.
    auto const spec = state->manager->find_instance_spec(id);
    auto deleted = co_await ward::instance::delete_instance(state->manager, id);
    if (!deleted)
        co_return std::unexpected(error::to_cmd_err(delete_command, deleted.error()));

    co_await sweep_firewall(state, id_text, spec);
    co_await sweep_prefs(state, id_text);
    co_await sweep_bans(state, id);
    co_await sweep_metrics(state, id);
    sweep_rest_client(*state, id);
    co_await sweep_router_mapping(state, id_text, spec);
    co_await refresh_notifier_after_change(state);
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> instance_delete_bodies()
{
    return {
        { "instance_delete", {}, instance_delete_body },
    };
}

} // namespace hostwarden::commands

// The update and verify commands: `instance_update`, `instance_update_now`, `update_all`, `update_check_now` and
// `instance_verify`. They only decide whether the actor's update pipeline starts; the gate itself is the
// manager's (`ward/instance/manager/update_gate.h`). Refusals that are sentences reach the window bare
// (`refusal_or_error`). Log target `hostwarden_lib::commands`.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/ui_event.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/startup/app_state.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/update_gate.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;
using ward::core::InstanceId;

/// Whether a PalDefender install or uninstall runs against the instance (`update_all` skips it silently).
bool paldefender_busy(AppState const& state, InstanceId id) { return state.paldefender_busy && state.paldefender_busy->is_marked(id); }

/// The installed build of an install through the application's SteamCMD operations, read on the blocking pool; a
/// failed read is unknown.
asio::awaitable<std::optional<std::uint64_t>> installed_build(std::shared_ptr<ward::core::SteamOps> steam, std::filesystem::path install_dir)
{
    auto read = [steam = std::move(steam), install_dir = std::move(install_dir)]() -> std::optional<std::uint64_t> {
        auto answer = steam->installed_buildid(install_dir);
        return answer ? *answer : std::nullopt;
    };
    co_return co_await ward::rt::on_blocking_pool(std::move(read));
}

asio::awaitable<ward::core::CoreErrorOr<void>> preflight_on_pool(std::shared_ptr<ward::instance::InstanceManager> manager, InstanceId id,
    ward::instance::SteamWork work)
{
    auto check = [manager = std::move(manager), id, work] { return ward::instance::preflight_update(*manager, id, work); };
    co_return co_await ward::rt::on_blocking_pool(std::move(check));
}

asio::awaitable<Outcome> update_body(Invocation invocation, std::string_view command)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto const state = target->state;
    auto const id = target->id;
    if (auto busy = refuse_while_paldefender_busy(*state, command, id); !busy)
        co_return std::unexpected(std::move(busy).error());
    auto dispatched = co_await ward::instance::update_if_behind(state->manager, id);
    if (!dispatched)
        co_return std::unexpected(refusal_or_error(command, dispatched.error()));
    co_return *dispatched;
}

asio::awaitable<Outcome> instance_update_body(Invocation invocation) { co_return co_await update_body(std::move(invocation), "instance_update"); }

asio::awaitable<Outcome> instance_update_now_body(Invocation invocation)
{
    co_return co_await update_body(std::move(invocation), "instance_update_now");
}

bool listed_as_settled(ward::instance::InstanceState const& state)
{
    return state.is<ward::instance::state::Stopped>() || state.is<ward::instance::state::Running>();
}

/// One instance of `update_all`: true when an update was dispatched for it. Every reason not to is a skip.
asio::awaitable<bool> update_one_of_all(std::shared_ptr<AppState> state, ward::core::InstanceSpec spec, ward::instance::InstanceState listed,
    std::uint64_t remote)
{
    auto const id = spec.id;
    auto const instance = id.text();
    auto const installed = co_await installed_build(state->steam, spec.install_dir);
    if (installed && *installed > remote) {
        ward::rt::log::warn(log_target,
            "update_all: the depot answers a build older than the one installed; skipping rather than rolling this server's files backwards",
            { { "instance", instance }, { "remote", remote } });
        co_return false;
    }
    if (installed && *installed == remote)
        co_return false;
    if (!listed_as_settled(listed) || paldefender_busy(*state, id))
        co_return false;
    auto preflight = co_await preflight_on_pool(state->manager, id, ward::instance::SteamWork::Update);
    if (!preflight) {
        ward::rt::log::info(log_target, "update_all: preflight refused, skipping",
            { { "instance", instance }, { "refusal", refusal_or_error("update_all", preflight.error()) } });
        co_return false;
    }
    auto dispatched = co_await ward::instance::update_now(state->manager, id, remote);
    if (!dispatched) {
        ward::rt::log::warn(log_target, "update_all: dispatch failed", { { "instance", instance }, { "error", dispatched.error().text() } });
        co_return false;
    }
    co_return true;
}

asio::awaitable<Outcome> update_all_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto remote = co_await (*state)->steam->remote_buildid();
    if (!remote)
        co_return std::unexpected(error::to_cmd_err("update_all", remote.error()));
    nlohmann::json ids = nlohmann::json::array();
    for (auto& [spec, listed] : (*state)->manager->list_instances()) {
        auto const text = spec.id.text();
        bool const dispatched = co_await update_one_of_all(*state, std::move(spec), std::move(listed), *remote);
        if (dispatched)
            ids.push_back(text);
    }
    co_return ids;
}

asio::awaitable<Outcome> update_check_now_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto bus = invocation.state<events::EventBus>("bus");
    if (!bus)
        co_return std::unexpected(std::move(bus).error());
    auto remote = co_await (*state)->steam->remote_buildid();
    if (!remote)
        co_return std::unexpected(error::to_cmd_err("update_check_now", remote.error()));
    for (auto const& [spec, listed] : (*state)->manager->list_instances()) {
        // A server that was never installed has nothing to update; its install brings the current build.
        if (listed.is<ward::instance::state::NotInstalled>())
            continue;
        auto const installed = co_await installed_build((*state)->steam, spec.install_dir);
        if (installed && *installed >= *remote)
            continue;
        auto notice = events::kind::UpdateAvailable {
            .installed = installed ? std::optional<double> { static_cast<double>(*installed) } : std::nullopt,
            .remote = static_cast<double>(*remote),
        };
        events::push_console_line(**bus, events::build_ui_event(spec.id, notice));
    }
    co_return nullptr;
}

asio::awaitable<Outcome> instance_verify_body(Invocation invocation)
{
    constexpr std::string_view command = "instance_verify";
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto const state = target->state;
    auto const id = target->id;
    if (auto busy = refuse_while_paldefender_busy(*state, command, id); !busy)
        co_return std::unexpected(std::move(busy).error());
    auto preflight = co_await preflight_on_pool(state->manager, id, ward::instance::SteamWork::Verify);
    if (!preflight)
        co_return std::unexpected(refusal_or_error(command, preflight.error()));
    auto dispatched = co_await ward::instance::verify_now(state->manager, id);
    if (!dispatched)
        co_return std::unexpected(refusal_or_error(command, dispatched.error()));
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> instance_update_bodies()
{
    return {
        { "instance_update", {}, instance_update_body },
        { "instance_update_now", {}, instance_update_now_body },
        { "update_all", {}, update_all_body },
        { "update_check_now", {}, update_check_now_body },
        { "instance_verify", {}, instance_verify_body },
    };
}

} // namespace hostwarden::commands

#include <ward/instance/manager/update_gate.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <ward/instance/actor/command.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

core::CoreError no_steam_ops() { return core::CoreError::steam("no SteamCMD operations are configured"); }

asio::awaitable<core::CoreErrorOr<std::uint64_t>> ensure_then_ask_remote(std::shared_ptr<core::SteamOps> steam)
{
    auto ensured = co_await steam->ensure_steamcmd();
    if (!ensured)
        co_return core::fail(std::move(ensured).error());
    co_return co_await steam->remote_buildid();
}

/// The remote build within the limit; when the limit passes first the pending work is cancelled (a SteamCMD run
/// it started is stopped and reaped before this returns) and the refusal sentence answers.
asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_within(std::shared_ptr<core::SteamOps> steam, rt::Clock& clock, std::chrono::milliseconds limit)
{
    // NB: both operations are named before the co_await (g++ 12 destroys temporaries inside one twice).
    auto query = ensure_then_ask_remote(std::move(steam));
    auto timer = clock.wait_for(limit);
    auto first = co_await (std::move(query) || std::move(timer));
    if (first.index() == 0)
        co_return std::get<0>(std::move(first));
    co_return core::fail(core::CoreError::invalid_spec(
        fmt::format("Update refused: Steam did not answer within {}s. It is busy with another server's download or update — try again shortly. "
                    "Nothing has been changed.",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
}

/// The installed build of the install, read on the blocking pool; a failed read counts as unknown.
asio::awaitable<std::optional<std::uint64_t>> installed_build(std::shared_ptr<core::SteamOps> steam, std::filesystem::path install_dir)
{
    if (!steam)
        co_return std::nullopt;
    auto read = [steam = std::move(steam), install_dir = std::move(install_dir)]() -> std::optional<std::uint64_t> {
        auto answer = steam->installed_buildid(install_dir);
        return answer ? *answer : std::nullopt;
    };
    co_return co_await rt::on_blocking_pool(std::move(read));
}

asio::awaitable<core::CoreErrorOr<void>> preflight_on_pool(std::shared_ptr<InstanceManager> manager, core::InstanceId id, SteamWork work)
{
    auto check = [manager = std::move(manager), id, work] { return preflight_update(*manager, id, work); };
    co_return co_await rt::on_blocking_pool(std::move(check));
}

/// The "started" line, then the command queued. The line stands when the dispatch then fails.
asio::awaitable<core::CoreErrorOr<void>> dispatch_update(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::string_view started, command::Update update)
{
    manager->publish_log_event(id, std::string { started });
    ActorCommand command = update;
    co_return co_await command_instance(std::move(manager), id, std::move(command));
}

} // namespace

core::CoreErrorOr<void> preflight_update(InstanceManager& manager, core::InstanceId id, SteamWork work)
{
    auto spec = manager.instance_spec(id);
    if (!spec)
        return core::fail(std::move(spec).error());
    auto const backup_root = manager.schedule_context()->read().backup_root;
    if (auto refusal = update_backup_refusal(*spec, backup_root, work, manager.policy()))
        return core::fail(core::CoreError::invalid_spec(std::move(*refusal)));
    return {};
}

asio::awaitable<core::CoreErrorOr<bool>> update_if_behind(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    auto settled = check_steam_work_allowed(*manager, id, "Update", spec->slug);
    if (!settled)
        co_return core::fail(std::move(settled).error());

    auto steam = manager->services().steam;
    if (!steam)
        co_return core::fail(no_steam_ops());
    auto remote = co_await remote_within(steam, *manager->services().clock, manager->policy().remote_answer_limit);
    if (!remote)
        co_return core::fail(std::move(remote).error());
    auto const installed = co_await installed_build(steam, spec->install_dir);

    if (installed) {
        if (*remote < *installed)
            co_return core::fail(core::CoreError::invalid_spec(depot_regression_refusal(*remote, *installed)));
        if (*remote == *installed && *settled) {
            rt::log::info(registry_target, "manual update: already on the current build; nothing dispatched",
                { { "instance", id.text() }, { "installed", *installed } });
            co_return false;
        }
    }

    auto preflight = co_await preflight_on_pool(manager, id, SteamWork::Update);
    if (!preflight)
        co_return core::fail(std::move(preflight).error());
    auto update = command::Update { .dispatched_for = *remote, .validate = !installed || !*settled };
    auto dispatched = co_await dispatch_update(std::move(manager), id, update_started_text, update);
    if (!dispatched)
        co_return core::fail(std::move(dispatched).error());
    co_return true;
}

asio::awaitable<core::CoreErrorOr<void>> update_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::uint64_t remote)
{
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    auto const installed = co_await installed_build(manager->services().steam, spec->install_dir);
    if (installed && *installed > remote)
        co_return core::fail(core::CoreError::invalid_spec(depot_regression_refusal(remote, *installed)));
    auto const state = manager->instance_state(id);
    bool const settled = state && (state->is<state::Stopped>() || state->is<state::Running>());
    auto update = command::Update { .dispatched_for = remote, .validate = !installed || !settled };
    co_return co_await dispatch_update(std::move(manager), id, update_started_text, update);
}

asio::awaitable<core::CoreErrorOr<void>> verify_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    auto allowed = check_steam_work_allowed(*manager, id, "Verify", spec->slug);
    if (!allowed)
        co_return core::fail(std::move(allowed).error());
    auto verify = command::Update { .dispatched_for = std::nullopt, .validate = true };
    co_return co_await dispatch_update(std::move(manager), id, verify_started_text, verify);
}

} // namespace ward::instance

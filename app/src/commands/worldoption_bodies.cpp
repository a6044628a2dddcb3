// The commands `worldoption_status` and `worldoption_repair`: whether the live world holds a WorldOption.sav that
// overrides the settings file, and setting it aside under a backup name.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <ward/core/save/quote.h>
#include <ward/instance/manager/migrate.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;
using ward::core::lossy_utf8;

asio::awaitable<Outcome> worldoption_status_body(Invocation invocation)
{
    constexpr std::string_view command = "worldoption_status";
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto const& [state, id] = *target;
    auto manager = state->manager;
    auto spec = manager->find_instance_spec(id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err(command, "unknown instance"));
    auto work = [manager, install = spec->install_dir, id]() { return ward::instance::live_worldoption_path(*manager, install, id); };
    auto found = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!found)
        co_return std::unexpected(error::to_cmd_err(command, found.error()));
    if (!*found)
        co_return nullptr;
    co_return lossy_utf8((*found)->string());
}

asio::awaitable<Outcome> worldoption_repair_body(Invocation invocation)
{
    constexpr std::string_view command = "worldoption_repair";
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto const& [state, id] = *target;
    auto repair = ward::instance::worldoption_repair(state->manager, id);
    auto backup = co_await std::move(repair);
    if (!backup)
        co_return std::unexpected(error::to_cmd_err(command, backup.error()));
    co_return lossy_utf8(backup->string());
}

} // namespace

std::vector<CommandBody> worldoption_bodies()
{
    return {
        { "worldoption_status", {}, worldoption_status_body },
        { "worldoption_repair", {}, worldoption_repair_body },
    };
}

} // namespace hostwarden::commands

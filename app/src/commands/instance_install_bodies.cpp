// `install_root_free_space` and `instance_install`: the create wizard's free-space hint and the retry of an
// instance's SteamCMD install. Both measure the folder the download lands in, never the root above it.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/install_seams.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/create.h>
#include <ward/instance/manager/routing.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using startup::AppState;

// The folder a create with this name would install into; the root itself when none can be derived.
std::optional<double> measure_planned_folder(std::shared_ptr<ward::instance::InstanceManager> const& manager, fs::path const& root,
                                             std::string const& name, diskspace::FreeBytesProbe const& probe)
{
    auto planned = ward::instance::plan_install_dir(*manager, root, name);
    auto const folder = planned ? *planned : root;
    auto const measured = probe ? probe(folder) : std::nullopt;
    if (!measured)
        return std::nullopt;
    return static_cast<double>(*measured);
}

asio::awaitable<Outcome> install_root_free_space_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto seams = invocation.state<InstallSeams>("app");
    if (!seams)
        co_return std::unexpected(std::move(seams).error());
    auto root = invocation.path("root");
    if (!root)
        co_return std::unexpected(std::move(root).error());
    auto name = invocation.text("name");
    if (!name)
        co_return std::unexpected(std::move(name).error());

    // NB: a root on a hung network mount can block the query for its time-out; on the pool that freezes nothing.
    auto measure = [manager = (*state)->manager, root = fs::path { *root }, name = std::move(*name), probe = (*seams)->free_bytes] {
        return measure_planned_folder(manager, root, name, probe);
    };
    auto const measured = co_await ward::rt::on_blocking_pool(std::move(measure));
    if (!measured)
        co_return nullptr;
    co_return nlohmann::json(*measured);
}

// Sends `Install` again, for an instance whose first download failed or was cancelled. The actor decides whether
// its state takes it; no occupancy check runs, since this instance's own folder is occupied by construction.
asio::awaitable<Outcome> instance_install_body(Invocation invocation)
{
    constexpr std::string_view command_name = "instance_install";
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto seams = invocation.state<InstallSeams>("app");
    if (!seams)
        co_return std::unexpected(std::move(seams).error());
    auto const& [state, id] = *target;
    if (auto refused = refuse_while_paldefender_busy(*state, command_name, id); !refused)
        co_return std::unexpected(std::move(refused).error());

    // An unknown instance is measured nowhere; the routing below names it.
    if (auto spec = state->manager->find_instance_spec(id)) {
        auto check = [folder = spec->install_dir, probe = (*seams)->free_bytes] { return diskspace::check_install_free_space(folder, probe); };
        if (auto refusal = co_await ward::rt::on_blocking_pool(std::move(check)))
            co_return std::unexpected(std::move(*refusal));
    }
    ward::instance::ActorCommand install = ward::instance::command::Install {};
    auto queued = co_await ward::instance::command_instance(state->manager, id, std::move(install));
    if (!queued)
        co_return std::unexpected(error::to_cmd_err(command_name, queued.error()));
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> instance_install_bodies()
{
    return {
        { "install_root_free_space", {}, install_root_free_space_body },
        { "instance_install", {}, instance_install_body },
    };
}

} // namespace hostwarden::commands

/*
 * Answers three folder commands: two return a path derived from the data root, and the third shows
 * a given path in the file manager. The table at the end binds each name either to a plain
 * function that answers directly or to a coroutine, leaving the other slot empty. A body that
 * cannot read an argument returns the reader's error text unchanged.
 */
#include <hostwarden/commands/bodies.h>
#include <hostwarden/folders/folder_commands.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;

Outcome data_folder_path_body(Invocation& invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        return std::unexpected(std::move(state).error());
    return folders::data_folder_path((*state)->data_root);
}

Outcome logs_dir_body(Invocation& invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        return std::unexpected(std::move(state).error());
    return folders::logs_dir((*state)->data_root);
}

asio::awaitable<Outcome> path_reveal_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto path = invocation.path("path");
    if (!path)
        co_return std::unexpected(std::move(path).error());
    std::vector<ward::core::InstanceSpec> specs;
    // The specs are gathered anew on each call, so the roots follow instances that were created or
    // deleted since the last one.
    for (auto& [spec, current] : (*state)->manager->list_instances())
        specs.push_back(std::move(spec));
    // Canonical paths and the file manager's start are file work: the pool's.
    auto reveal = [roots = folders::reveal_roots((*state)->data_root, specs), path = std::move(*path),
                   file_manager = (*state)->file_manager]() -> std::expected<void, std::string> {
        // Works on the closure's own copies of the path, roots and file manager handle, since it
        // runs on a pool thread.
        return folders::reveal_blocking(path, roots, *file_manager);
    };
    auto revealed = co_await ward::rt::on_blocking_pool(std::move(reveal));
    if (!revealed)
        co_return std::unexpected(std::move(revealed).error());
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> folder_bodies()
{
    return {
        { "data_folder_path", data_folder_path_body, {} },
        { "logs_dir", logs_dir_body, {} },
        { "path_reveal", {}, path_reveal_body },
    };
}

} // namespace hostwarden::commands

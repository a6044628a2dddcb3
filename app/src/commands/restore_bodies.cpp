// The command `backup_restore`: an archive from the backup folder restored over one instance's world.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/folders/resolve_backup_root.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/backup_plugin_records.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/paths/path_containment.h>
#include <ward/instance/manager/restore_backup.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using startup::AppState;

constexpr std::string_view command = "backup_restore";

types::RestoreReportDto restore_report_dto(ward::core::backup::RestoreReport const& report)
{
    auto shown = [](std::optional<fs::path> const& path) { return path ? std::optional<std::string> { path->string() } : std::nullopt; };
    return { report.files_verified, report.world_guid, shown(report.pre_restore_dir), shown(report.restored_config_dir) };
}

asio::awaitable<Outcome> backup_restore_body(Invocation invocation)
{
    auto args = instance_args(invocation, {}, arg::path("zipPath"));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& state = args->state;
    auto const id = args->id;
    auto const& [zip_path] = args->values;
    auto resolve = folders::resolve_backup_root(state->settings_store, state->data_root);
    auto root = co_await std::move(resolve);
    if (!root)
        co_return std::unexpected(std::move(root).error());

    // Before the instance is looked up: a path from outside the backup folder learns nothing about instances.
    auto contain = [path = fs::path { zip_path }, root = *root]() {
        fs::path const roots[] = { root };
        return ward::core::resolve_within_any(path, roots);
    };
    auto canonical = co_await ward::rt::on_blocking_pool(std::move(contain));
    if (!canonical)
        co_return std::unexpected(error::to_cmd_err(command, ward::instance::outside_backup_folder_text(zip_path, *root)));
    // An archive in a folder another account can change may have been planted there: it is never read.
    auto judge_folders = [root = *root, folder = canonical->parent_path()]() -> ward::core::CoreErrorOr<void> {
        if (auto root_ok = ward::core::backup::check_backup_folder(root); !root_ok)
            return root_ok;
        return ward::core::backup::check_backup_folder(folder);
    };
    auto root_private = co_await ward::rt::on_blocking_pool(std::move(judge_folders));
    if (!root_private)
        co_return std::unexpected(error::to_cmd_err(command, root_private.error()));

    auto restore = ward::instance::restore_backup(state->manager, id, std::move(*canonical), *root);
    auto restored = co_await std::move(restore);
    if (!restored)
        co_return std::unexpected(error::to_cmd_err(command, restored.error()));
    wire::JsonWriter out;
    types::write_restore_report(out, restore_report_dto(*restored));
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> restore_bodies()
{
    return {
        { "backup_restore", {}, backup_restore_body },
    };
}

} // namespace hostwarden::commands

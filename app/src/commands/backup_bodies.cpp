// `backups_list` and `backup_now`: the Backups view's two commands. The listing reads the instance's backup folder
// on the blocking pool without any lock; the backup goes through the hot-backup task the scheduler uses, which
// claims the install and verifies the new archive before rotation deletes anything.

#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/backup_plugin_records.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/backup/listing.h>
#include <ward/instance/manager/hot_backup.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace core = ward::core;
using core::backup::BackupInfo;
using startup::AppState;

// The 64-bit quantities cross as doubles; the manifest's instance id is not sent.
types::BackupInfoDto backup_info_dto(BackupInfo const& info)
{
    return types::BackupInfoDto {
        .path = info.path.string(),
        .slug = info.slug,
        .world_guid = info.world_guid,
        .buildid = info.buildid ? std::optional<double> { static_cast<double>(*info.buildid) } : std::nullopt,
        .created_utc_ms = static_cast<double>(info.created_utc_ms),
        .file_count = info.file_count,
        .total_bytes = static_cast<double>(info.total_bytes),
        .archive_bytes = static_cast<double>(info.archive_bytes),
    };
}

core::CoreErrorOr<std::vector<BackupInfo>> list_backups_of(std::shared_ptr<AppState> const& state, core::InstanceId id)
{
    auto settings = appsettings::load_app_settings_locked(state->settings_store);
    if (!settings)
        return core::fail(std::move(settings).error());
    auto const root = folders::effective_backup_root(*settings, state->data_root);
    auto spec = state->manager->instance_spec(id);
    if (!spec)
        return core::fail(std::move(spec).error());
    // Archives in a folder another account can change may be planted or renamed away: such a folder is not listed,
    // and the folder judged is the one listed.
    auto folder = core::backup::hold_backup_folder(root, spec->slug, core::backup::MissingFolder::Pass);
    if (!folder)
        return core::fail(std::move(folder).error());
    if (!*folder)
        return std::vector<BackupInfo> {};
    return core::backup::list_instance_backups(**folder, id);
}

asio::awaitable<Outcome> backups_list_body(Invocation invocation)
{
    auto found = instance_target(invocation);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto work = [state = found->state, id = found->id] { return list_backups_of(state, id); };
    auto listed = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!listed)
        co_return std::unexpected(error::to_cmd_err("backups_list", listed.error()));
    std::vector<types::BackupInfoDto> records;
    records.reserve(listed->size());
    for (auto const& info : *listed)
        records.push_back(backup_info_dto(info));
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::BackupInfoDto const> { records }, types::write_backup_info);
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> backup_now_body(Invocation invocation)
{
    auto found = instance_target(invocation);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto [state, id] = std::move(*found);
    auto load = [store = state->settings_store] { return appsettings::load_app_settings_locked(store); };
    auto settings = co_await ward::rt::on_blocking_pool(std::move(load));
    if (!settings)
        co_return std::unexpected(error::to_cmd_err("backup_now", settings.error()));
    if (auto spec = state->manager->instance_spec(id); !spec)
        co_return std::unexpected(error::to_cmd_err("backup_now", spec.error()));

    ward::instance::BackupRun run {
        .trigger = ward::instance::BackupTrigger::BackupNow,
        .destination = ward::instance::BackupDestination { .backup_root = folders::effective_backup_root(*settings, state->data_root),
                                                           .keep_last = settings->keep_last },
    };
    auto written = co_await ward::instance::run_backup_task(state->manager, id, std::move(run));
    if (!written)
        co_return std::unexpected(error::to_cmd_err("backup_now", written.error()));
    wire::JsonWriter out;
    types::write_backup_info(out, backup_info_dto(*written));
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> backup_bodies()
{
    return {
        { "backups_list", {}, backups_list_body },
        { "backup_now", {}, backup_now_body },
    };
}

} // namespace hostwarden::commands

/*
 * Loads, edits and saves the application settings on behalf of the settings form, and records the
 * EULA acceptance. The two form commands are coroutines that push their file work to the blocking
 * pool and turn failures into command errors. A save goes through a fixed sequence: convert the
 * form, check the webhook, then check the backup folder, read, write and read back in one pool
 * job, and finally pass the result on to the running parts of the application through the hooks in
 * the context. Each hook is tested before use, so a context that leaves one unset skips that
 * effect.
 */
#include <hostwarden/appsettings/settings_commands.h>

#include <algorithm>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/folders/backup_root.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/rt/blocking.h>
#include "appsettings/form_fields.h"

namespace hostwarden::appsettings {

namespace {

constexpr std::uint32_t min_retention_days = 1;
constexpr std::uint32_t max_retention_days = 365;

} // namespace

// Takes the store and the command name by value because a coroutine outlives the call that made
// it; both are handed on to the pool job. The name is used just to label errors. Exceptions
// derived from `std::exception` are caught inside the job, so callers get them as an error result
// like a failed load.
boost::asio::awaitable<CommandResult<AppSettings>> load_off_thread(AppSettingsStore store, std::string command)
{
    auto work = [store = std::move(store), command]() -> CommandResult<AppSettings> {
        try {
            auto loaded = load_app_settings_locked(store);
            if (!loaded)
                return std::unexpected(error::to_cmd_err(command, loaded.error()));
            return std::move(*loaded);
        } catch (std::exception const& failure) {
            return std::unexpected(error::to_cmd_err(command, failure));
        }
    };
    co_return co_await ward::rt::on_blocking_pool(std::move(work));
}

// Starts from a default `AppSettings`, so a member that has no row in `form_fields` keeps its
// default here instead of its stored value. The result is therefore an edit to be merged by the
// save, not a full record to write over the stored one.
AppSettings edited_settings_from_dto(types::AppSettingsDto const& dto)
{
    AppSettings edited;
    edited.schema_version = app_settings_schema_version;
    // `carry` picks its overload by member type: most values are copied, while the backup folder
    // turns from text into a path, with an empty text becoming no folder.
    for_each_form_field([&](auto const& field, std::size_t) { carry(dto.*field.shown, edited.*field.stored); });
    // Must follow the table walk, which has just copied the unclamped number. With the limits 1
    // and 365, a form value of 0 is stored as 1, 400 as 365, and 30 stays 30.
    edited.metrics_retention_days = std::clamp(dto.metrics_retention_days, min_retention_days, max_retention_days);
    return edited;
}

boost::asio::awaitable<CommandResult<types::AppSettingsDto>> appsettings_get(AppSettingsStore store)
{
    auto load = load_off_thread(std::move(store), std::string { "appsettings_get" });
    auto loaded = co_await std::move(load);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    co_return types::app_settings_to_dto(*loaded);
}

boost::asio::awaitable<CommandResult<types::AppSettingsDto>> appsettings_save(AppSettingsCommandContext context, types::AppSettingsDto settings)
{
    constexpr std::string_view command = "appsettings_save";
    auto edited = edited_settings_from_dto(settings);
    // Comes before the file work, so a refused webhook leaves the stored settings as they were.
    if (auto refused = notify::check_webhook_setting(edited.discord_webhook_url, command))
        co_return std::unexpected(std::move(*refused));

    // The file work (read, merged save, read back) runs on the blocking pool, each step under the store's lock.
    struct Files {
        AppSettings current;
        AppSettings saved;
    };
    auto file_work = [store = context.store, edited]() -> CommandResult<Files> {
        // A backup folder another account can change is refused when it is chosen, not at the first backup.
        if (edited.backup_root)
            if (auto private_folder = ward::core::backup::check_backup_folder(*edited.backup_root); !private_folder)
                return std::unexpected(error::to_cmd_err("appsettings_save", private_folder.error()));
        // The record from before the save is kept because the steps after it compare old and new
        // values to decide what has to be restarted or rescheduled.
        auto current = load_app_settings_locked(store);
        if (!current)
            return std::unexpected(error::to_cmd_err("appsettings_save", current.error()));
        if (auto saved = save_app_settings_merged(store, edited); !saved)
            return std::unexpected(error::to_cmd_err("appsettings_save", saved.error()));
        // Read back because `edited` holds defaults for what the form does not cover; the hooks
        // below and the answer use this merged record.
        auto saved = load_app_settings_locked(store);
        if (!saved)
            return std::unexpected(error::to_cmd_err("appsettings_save", saved.error()));
        return Files { std::move(*current), std::move(*saved) };
    };
    auto files = co_await ward::rt::on_blocking_pool(std::move(file_work));
    if (!files)
        co_return std::unexpected(std::move(files).error());
    auto const* current = &files->current;
    auto const* saved = &files->saved;
    // Compares the folders in effect, not the raw settings. A new `keep_last` alone also counts:
    // going from 5 to 10 in the same folder gives true, so the schedule gets its new context.
    bool backup_changed = !folders::same_folder(folders::effective_backup_root(*current, context.data_root),
                                                folders::effective_backup_root(edited, context.data_root))
        || current->keep_last != edited.keep_last;

    if (saved->metrics_retention_days != current->metrics_retention_days && context.start_metrics_prune)
        context.start_metrics_prune(saved->metrics_retention_days);
    // Rebuilt on every save, whether or not a notification setting changed. Without an
    // `instance_list` hook it is rebuilt with an empty list.
    if (context.notifier) {
        auto instances = context.instance_list ? context.instance_list() : std::vector<notify::NotifierInstance> {};
        auto rebuild = notify::rebuild_notifier(context.notifier, std::move(instances), *saved);
        co_await std::move(rebuild);
    }
    if (context.refresh_redaction_values) {
        // Reads app.json: blocking work.
        auto refreshing = ward::rt::on_blocking_pool(context.refresh_redaction_values);
        co_await std::move(refreshing);
    }
    if (context.set_crash_reporting_enabled)
        context.set_crash_reporting_enabled(saved->crash_reports);
    if (context.set_console_window_mode)
        context.set_console_window_mode(saved->console_window_mode);
    if (backup_changed && context.set_schedule_context)
        context.set_schedule_context(folders::effective_backup_root(*saved, context.data_root), saved->keep_last);
    // Runs last because it can still fail the command. By then the settings are stored and the
    // other hooks have run, which is why the error text from `apply_launch_at_login` begins with
    // "settings saved, but". It also runs when the switch did not change, so an enabled entry is
    // written afresh on each save.
    if (context.launch_at_login) {
        auto apply = [launch = context.launch_at_login, enabled = saved->launch_at_startup] {
            return autostart::apply_launch_at_login(*launch, enabled);
        };
        if (auto applied = co_await ward::rt::on_blocking_pool(std::move(apply)); !applied)
            co_return std::unexpected(error::to_cmd_err(command, applied.error()));
    }
    co_return types::app_settings_to_dto(*saved);
}

// Not a coroutine: the store call runs on the calling thread, and the answer is built from the
// record it returns, without another load here.
CommandResult<types::AppSettingsDto> eula_accept(AppSettingsStore const& store)
{
    auto accepted = store.accept_eula();
    if (!accepted)
        return std::unexpected(error::to_cmd_err("eula_accept", accepted.error()));
    return types::app_settings_to_dto(*accepted);
}

} // namespace hostwarden::appsettings

// The commands `migration_preflight` and `migration_execute`: a co-op world planned, then migrated, into one
// instance's world.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/folders/resolve_backup_root.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/migration_records.h>
#include <ward/core/save/quote.h>
#include <ward/instance/manager/migrate.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using startup::AppState;
using ward::core::lossy_utf8;
namespace migration = ward::core::migration;

// Paths pass through lossy_utf8 because file names are plain bytes while JSON text must be UTF-8,
// so a path shown to the page may differ from the one on disk. required_bytes becomes a double,
// exact up to 2^53. The values are matched to the DTO's fields by position.
types::MigrationPlanDto plan_dto(migration::MigrationPlan const& plan)
{
    return { lossy_utf8(plan.source_dir.string()), lossy_utf8(plan.target_dir.string()), plan.world_guid, plan.host_guid_issue, plan.target_exists,
             plan.file_count, static_cast<double>(plan.required_bytes), plan.actions };
}

// A report without a pre-backup leaves `backup` empty, so the page can tell that case from a path.
types::MigrationReportDto report_dto(migration::MigrationReport const& report)
{
    std::optional<std::string> backup;
    if (report.pre_backup)
        backup = lossy_utf8(report.pre_backup->string());
    return { report.files_copied, report.world_guid, report.host_guid_issue, report.guidance, report.worldoption_removed, std::move(backup),
             report.game_user_settings_created };
}

// Owns its values, so a command body can keep them in its coroutine frame across each co_await.
struct MigrationArgs {
    std::shared_ptr<AppState> state;
    ward::core::InstanceId id;
    fs::path source;
};

// The state, the instance and the co-op world folder.
ArgResult<MigrationArgs> migration_args(Invocation const& invocation)
{
    auto args = instance_args(invocation, {}, arg::path("sourceDir"));
    if (!args)
        return std::unexpected(std::move(args).error());
    // Index 0 is `sourceDir`, the one value asked for above.
    return MigrationArgs { std::move(args->state), args->id, fs::path { std::get<0>(args->values) } };
}

// Plans only: it takes the install folder from the instance's spec and runs the preflight on the
// blocking pool. No backup root is resolved here, unlike in the execute command.
asio::awaitable<Outcome> migration_preflight_body(Invocation invocation)
{
    constexpr std::string_view command = "migration_preflight";
    auto args = migration_args(invocation);
    if (!args)
        co_return std::unexpected(std::move(args).error());
    // These names refer into `args`, which stays in the coroutine frame, so they remain valid
    // after the co_await below.
    auto const& [state, id, source] = *args;
    auto spec = state->manager->find_instance_spec(id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err(command, "unknown instance"));
    // The job owns copies of both paths and so does not depend on `spec` or `args`.
    auto work = [source, install = spec->install_dir]() { return migration::preflight(source, install); };
    auto plan = co_await ward::rt::on_blocking_pool(std::move(work));
    if (!plan)
        co_return std::unexpected(error::to_cmd_err(command, plan.error()));
    wire::JsonWriter out;
    types::write_migration_plan(out, plan_dto(*plan));
    co_return JsonText { out.take() };
}

// Resolves the backup root first and hands it to the migration; if that fails, the migration is
// not started. The instance id goes to migrate() without a spec lookup here.
asio::awaitable<Outcome> migration_execute_body(Invocation invocation)
{
    constexpr std::string_view command = "migration_execute";
    auto args = migration_args(invocation);
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& [state, id, source] = *args;
    auto resolve = folders::resolve_backup_root(state->settings_store, state->data_root);
    auto root = co_await std::move(resolve);
    // This error is passed on as it is, while the migration's own error below is wrapped with the
    // command name.
    if (!root)
        co_return std::unexpected(std::move(root).error());
    auto migrate = ward::instance::migrate(state->manager, id, source, *root);
    auto report = co_await std::move(migrate);
    if (!report)
        co_return std::unexpected(error::to_cmd_err(command, report.error()));
    wire::JsonWriter out;
    types::write_migration_report(out, report_dto(*report));
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> migration_bodies()
{
    // The bodies repeat these names in their `command` constants for error texts, so a rename has
    // to change both places.
    return {
        { "migration_preflight", {}, migration_preflight_body },
        { "migration_execute", {}, migration_execute_body },
    };
}

} // namespace hostwarden::commands

/*
 * Brings a co-op world into an instance, sets an instance's WorldOption.sav aside, and locates the
 * world directory and that file. Both coroutines take the same path: look up the spec, claim the
 * install through begin_instance_world_op, do the file work on a pool with the guard handed along,
 * then announce success while the guard is still held. The lookups at the end are plain
 * synchronous calls that claim nothing. Failures are returned as values at each step.
 */
#include <ward/instance/manager/migrate.h>

#include "manager/guarded_pool_work.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <utility>
#include <ward/core/migration/worldoption.h>
#include <ward/core/save/layout.h>
#include <ward/core/save/quote.h>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include "manager/background_task_failed.h"
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::migration::MigrationReport;

namespace {

void announce(InstanceManager const& manager, core::InstanceId id, std::string text)
{
    // The log line has to come first, since the event takes the text by move.
    rt::log::info(registry_target, text, { { "instance", id.text() } });
    publish_event(manager.events(), make_event(id, event::Log { std::move(text) }));
}

} // namespace

asio::awaitable<core::CoreErrorOr<MigrationReport>> migrate(std::shared_ptr<InstanceManager> manager, core::InstanceId id, fs::path source_dir,
                                                            fs::path backup_root, core::migration::MigrationSeams seams)
{
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    // No file is touched before the claim is granted; if it is refused, its error goes back to the
    // caller and nothing has changed.
    auto guard = co_await begin_instance_world_op(manager, *spec, "migrate into");
    if (!guard)
        co_return core::fail(std::move(guard).error());

    // The plan is made again here, under the guard: what the wizard was shown may be stale.
    auto work = [source_dir, backup_root, spec = *spec, seams = std::move(seams)]() -> core::CoreErrorOr<MigrationReport> {
        // The closure has its own copies of the paths and the spec because it can go on running
        // after this coroutine has ended.
        auto plan = core::migration::preflight(source_dir, spec.install_dir);
        if (!plan)
            return core::fail(std::move(plan).error());
        return core::migration::execute_migration(*plan, spec, backup_root, seams);
    };
    // The answer has three layers: empty when the wait was given up, an error in value when the
    // task itself failed, and inside that the migration's own result. They must be unpacked in
    // this order.
    auto answer = co_await detail::run_guarded_on_pool<core::CoreErrorOr<MigrationReport>>(std::move(*guard), std::move(work));
    if (!answer)
        co_return core::fail(background_task_failed(
            "the migration's caller stopped waiting; the migration runs to its end on its own and keeps the install claimed until it has"));
    auto held = std::move(answer->guard); // Ends when this task returns, after the event.
    if (!answer->value)
        co_return core::fail(background_task_failed(answer->value.error()));
    auto& report = *answer->value;
    // Only a success is announced; a migration that failed is returned without an event.
    if (report)
        announce(*manager, id,
                 fmt::format("migrated co-op world {} into {} ({} files copied{})", report->world_guid, spec->slug, report->files_copied,
                             report->host_guid_issue ? "; host-GUID issue detected, see the report's guidance" : ""));
    co_return std::move(report);
}

// Takes no claim on the install itself; worldoption_repair runs it under the guard. On success the
// path is the backup's place, not the original one.
core::CoreErrorOr<fs::path> repair_worldoption(fs::path const& install_dir)
{
    auto world = find_world_dir(install_dir);
    if (!world)
        return core::fail(std::move(world).error());
    return core::migration::set_worldoption_aside(*world);
}

asio::awaitable<core::CoreErrorOr<fs::path>> worldoption_repair(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    auto guard = co_await begin_instance_world_op(manager, *spec, "repair WorldOption.sav for");
    if (!guard)
        co_return core::fail(std::move(guard).error());
    // Only the install directory is copied in, so the work does not depend on this coroutine's
    // frame.
    auto work = [install = spec->install_dir]() { return repair_worldoption(install); };
    auto answer = co_await detail::run_guarded_on_pool<core::CoreErrorOr<fs::path>>(std::move(*guard), std::move(work));
    if (!answer)
        co_return core::fail(background_task_failed("the repair's caller stopped waiting; the repair runs to its end on its own"));
    auto held = std::move(answer->guard); // Ends when this task returns, after the event.
    if (!answer->value)
        co_return core::fail(background_task_failed(answer->value.error()));
    // A reference into answer, so the result has to be moved out explicitly at the end to avoid a
    // copy.
    auto& backup = *answer->value;
    if (backup)
        announce(*manager, id, fmt::format("WorldOption.sav removed for {}, backed up to {}", spec->slug, core::lossy_utf8(backup->string())));
    co_return std::move(backup);
}

// Gives a directory only when exactly one entry qualifies. No world, two worlds or an unreadable
// folder all give nullopt, and the caller cannot tell them apart.
std::optional<fs::path> discover_world_dir(fs::path const& install_dir)
{
    auto const root = core::save::backup_save_games_root(install_dir);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return std::nullopt;
    std::optional<fs::path> found;
    // increment reports through ec instead of throwing, and on an error the iterator becomes the
    // end, so the loop stops as if finished.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        struct stat info {};
        // stat follows links, so a link to a directory counts as one.
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (!core::save::is_live_world_dir_name(core::lossy_utf8(path.filename().string())))
            continue;
        if (found) {
            rt::log::debug("hostwarden_lib::commands", "more than one world directory; not guessing", { { "root", root.string() } });
            return std::nullopt;
        }
        found = path;
    }
    // After a listing that broke off, a second world may have gone unseen, so even a single find
    // is discarded.
    if (ec)
        return std::nullopt;
    return found;
}

core::CoreErrorOr<std::optional<fs::path>> live_worldoption_path(InstanceManager& manager, fs::path const& install_dir, core::InstanceId id)
{
    // Having no single world to point at is a normal answer here, an empty optional; errors are
    // kept for an unknown instance or a failed lookup below.
    if (!discover_world_dir(install_dir))
        return std::optional<fs::path> {};
    auto spec = manager.instance_spec(id);
    if (!spec)
        return core::fail(std::move(spec).error());
    // From here on the directory comes from the manager's spec; install_dir served only for the
    // check above.
    auto world = find_world_dir(spec->install_dir);
    if (!world)
        return core::fail(std::move(world).error());
    return core::migration::worldoption_in(*world);
}

} // namespace ward::instance

/*
 * Checks the metrics database at start-up in a fixed order: integrity, then the pending schema
 * work, then a prune. A failure of the first two is reported to the operator with advice chosen
 * from the kind of error, and the exit callback is run. A failed prune is merely logged, since the
 * store stays usable with old samples in it.
 */
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/startup/metrics_maintenance.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/log.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace {

// The exit callback may be empty, and then control comes back after the report; the callers
// therefore return at once, so no later step touches a store that failed.
void abort_after_failure(MetricsStartupCheck const& input, std::string_view step, std::string_view summary, ward::core::CoreError const& failure)
{
    error::report_startup_failure(input.dialogs, step, summary, failure,
                                  error::StartupFailureAdvice { classify_store_failure(failure), input.database });
    if (input.shutdown_and_exit)
        input.shutdown_and_exit();
}

} // namespace

std::uint32_t effective_metrics_retention(std::uint32_t configured_days)
{
    // Keeps the result within 1 to 365 days: 0 becomes 1, 30 stays 30 and 400 becomes 365.
    if (configured_days == 0)
        return 1;
    return std::min<std::uint32_t>(configured_days, 365);
}

error::StartupFailureKind classify_store_failure(ward::core::CoreError const& failure)
{
    if (ward::core::metrics::is_newer_than_build_error(failure))
        return error::StartupFailureKind::NewerRebuildable;
    // A database code counts as damage just for errors of the metrics database. Other failures,
    // such as a file that cannot be opened, fall through to the answer that presumes no damage.
    auto const code = failure.db_code();
    if (failure.is(ward::core::CoreErrorKind::MetricsDb)
        && (code == ward::core::SqliteErrorClass::DatabaseCorrupt || code == ward::core::SqliteErrorClass::NotADatabase))
        return error::StartupFailureKind::MoveOrRepair;
    return error::StartupFailureKind::MaybeUndamaged;
}

void check_metrics_store_at_startup(MetricsStartupCheck input)
{
    auto& store = *input.store;
    if (auto checked = ward::core::metrics::check_metrics_integrity(store); !checked) {
        abort_after_failure(input, "metrics_quick_check", "the metrics database (metrics.db) failed its integrity check", checked.error());
        return;
    }
    if (auto prepared = ward::core::metrics::finish_pending_schema(store); !prepared) {
        abort_after_failure(input, "metrics_init", "the metrics database (metrics.db) could not be opened", prepared.error());
        return;
    }
    auto pruned = ward::core::metrics::prune_metrics(store, input.retention_days);
    if (!pruned)
        ward::rt::log::warn(log_target, "metrics prune failed; continuing without pruning", { { "error", pruned.error().text() } });
    else if (*pruned > 0)
        ward::rt::log::info(log_target, "pruned old metrics samples on startup", { { "pruned", *pruned } });
}

} // namespace hostwarden::startup

/*
 * Deletes samples that have outlived the retention and hands freed pages back to the filesystem.
 * The prune checks that the store may be written, then under one hold of the writer lock finds the
 * newest sample, derives the cut, deletes and vacuums. The vacuum takes a connection its caller
 * has already locked.
 */
#include <ward/core/metrics/metrics_store.h>

#include "write_guard.h"
#include <algorithm>
#include <limits>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>
#include "metrics/store_limits.h"

namespace ward::core::metrics {

namespace {

constexpr std::uint64_t day_ms = 86'400'000;

std::uint64_t minus_or_zero(std::uint64_t value, std::uint64_t span) { return span > value ? 0 : value - span; }

} // namespace

CoreErrorOr<std::uint64_t> prune_metrics(MetricsStore& store, std::uint32_t retention_days)
{
    std::uint64_t const now = rt::wall_clock_unix_ms(store.clock());
    if (auto refused = refuse_unless_writable(store, WriteOp::Prune); !refused)
        return fail(std::move(refused).error());
    if (retention_days == 0)
        return fail(CoreError::metrics("metrics prune: retention must be at least 1 day, refusing to delete every sample"));

    // Held to the end, so no other user of this writer can add a sample between finding the newest
    // and deleting.
    auto writer = store.writer().lock();
    std::optional<std::int64_t> newest;
    {
        auto max = writer->prepare("SELECT MAX(ts_ms) FROM metrics");
        if (!max)
            return fail(std::move(max).error());
        if (auto row = max->step(); !row)
            return fail(std::move(row).error());
        // MAX over an empty table is one row holding NULL, which leaves newest empty and the cut
        // at now minus the span.
        auto value = max->optional_int64(0);
        if (!value)
            return fail(std::move(value).error());
        newest = *value;
    }

    // The earlier of now and the newest sample, minus the retention: a store whose instances stopped recording
    // keeps their last retention's worth, and samples stamped in the future never move the cut past now.
    std::uint64_t const span = std::uint64_t { retention_days } * day_ms;
    // With 30 days kept, now at day 100 and the newest sample at day 40, the cut falls from day 70
    // to day 10.
    std::uint64_t cutoff = minus_or_zero(now, span);
    if (newest && *newest >= 0)
        cutoff = std::min(cutoff, minus_or_zero(static_cast<std::uint64_t>(*newest), span));
    cutoff = std::min(cutoff, max_i64);

    // The comparison is strict, so a sample stamped exactly at the cut stays.
    auto deleted = writer->execute("DELETE FROM metrics WHERE ts_ms < ?1", { static_cast<std::int64_t>(cutoff) });
    if (!deleted)
        return deleted;
    if (*deleted > 0)
        metrics_incremental_vacuum(*writer);
    return deleted;
}

void metrics_incremental_vacuum(db::Connection& connection)
{
    // A failure is only logged: the rows are already deleted, and the caller still reports their
    // count.
    auto vacuumed = connection.pragma_update("incremental_vacuum", vacuum_step_pages);
    if (!vacuumed)
        rt::log::warn(log_target, "metrics db could not return its freed tail pages to the filesystem", { { "error", vacuumed.error() } });
}

} // namespace ward::core::metrics

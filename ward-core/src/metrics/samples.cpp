/*
 * Adds single samples and clears all samples of one instance. Both go through the write guard
 * before taking the writer lock, but they treat a pending integrity check differently: an insert
 * reports a deferral, while a clear is refused with an error.
 */
#include <ward/core/metrics/metrics_store.h>

#include "write_guard.h"

namespace ward::core::metrics {

CoreErrorOr<InsertOutcome> insert_metric_sample(MetricsStore& store, InstanceId const& instance, MetricPoint const& point)
{
    if (auto damaged = refuse_if_damaged(store, WriteOp::Insert); !damaged)
        return fail(std::move(damaged).error());
    // A deferral is a success value, yet nothing is stored or queued here; the caller must look at
    // the outcome to know whether the sample was written.
    if (store.init_pending())
        return InsertOutcome::DeferredUntilChecked;
    auto const text = instance.text();
    auto writer = store.writer().lock();
    auto inserted = writer->execute(
        "INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        { std::string_view { text }, point.ts_ms, db::bind_optional_f64(point.rss_mb), db::bind_optional_f64(point.cpu_pct),
          db::bind_optional_u32(point.players), db::bind_optional_f64(point.serverfps), db::bind_optional_f64(point.frametime_ms) });
    if (!inserted)
        return fail(std::move(inserted).error());
    return InsertOutcome::Written;
}

CoreErrorOr<std::uint64_t> delete_instance_metrics(MetricsStore& store, InstanceId const& instance)
{
    if (auto refused = refuse_unless_writable(store, WriteOp::Clear); !refused)
        return fail(std::move(refused).error());
    auto const text = instance.text();
    auto writer = store.writer().lock();
    auto deleted = writer->execute("DELETE FROM metrics WHERE instance = ?1", { std::string_view { text } });
    // Runs while the writer is still locked, and only when rows went; its failure does not change
    // the returned count.
    if (deleted && *deleted > 0)
        metrics_incremental_vacuum(*writer);
    return deleted;
}

} // namespace ward::core::metrics

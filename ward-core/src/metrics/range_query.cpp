#include <ward/core/metrics/range_query.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ward/core/db/sqlite_error.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>
#include "metrics/range_buckets.h"
#include "metrics/range_scan.h"
#include "metrics/store_limits.h"

namespace ward::core::metrics {

namespace {

constexpr std::int64_t largest_player_count = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::int64_t count)
{
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, largest_player_count));
}

constexpr int ts_column = 0;
constexpr int players_column = 3;

/// What one pass over the range gathers: the counts that pick the answer, the stored rows while there may be no
/// more than the limit, and the buckets, filled from the first row since the count is known only at the end.
struct RangeScan {
    std::int64_t total { 0 };
    std::int64_t bad_rows { 0 };
    std::int64_t bad_values { 0 };
    std::vector<MetricPoint> stored;
    /// The first stored time that is no integer: it fails an answer of stored rows, not one of averages.
    std::optional<CoreError> stored_failure;
    RangeBuckets buckets;
};

/// A measure that is a number; NULL, TEXT and BLOB give none, the last two counted as unreadable.
std::optional<double> measure(db::Statement const& statement, int column, RangeScan& scan)
{
    auto const cell = statement.number_cell(column);
    switch (cell.type) {
    case db::ColumnType::Integer:
    case db::ColumnType::Real: return cell.real;
    case db::ColumnType::Text:
    case db::ColumnType::Blob: ++scan.bad_values; return std::nullopt;
    case db::ColumnType::Null: return std::nullopt;
    }
    return std::nullopt;
}

/// Reads one row into the scan. Stored rows are read leniently: an unreadable player count drops its row from both
/// answers and an unreadable measure drops just itself; both are counted. Each column's type is asked once: the
/// row's cost is mostly these calls.
void take_row(db::Statement const& statement, BucketRule const& rule, std::uint32_t limit, RangeScan& scan)
{
    ++scan.total;
    bool const may_be_stored = scan.total <= std::int64_t { limit };
    if (!may_be_stored && !scan.stored.empty())
        scan.stored = {};

    auto const ts_cell = statement.number_cell(ts_column);
    auto const ts_type = ts_cell.type;
    if (ts_type != db::ColumnType::Integer && !scan.stored_failure)
        scan.stored_failure = statement.int64(ts_column).error();
    SteppedRow row;
    row.rss_mb = measure(statement, 1, scan);
    row.cpu_pct = measure(statement, 2, scan);
    row.serverfps = measure(statement, 4, scan);
    row.frametime_ms = measure(statement, 5, scan);

    std::optional<std::int64_t> players;
    if (auto const cell = statement.number_cell(players_column); cell.type != db::ColumnType::Null) {
        auto const count = cell.type == db::ColumnType::Integer ? cell.integer : -1;
        if (count < 0 || count > largest_player_count) {
            ++scan.bad_rows;
            return;
        }
        players = count;
    }

    row.players = players;
    std::int64_t ts = 0;
    if (ts_type == db::ColumnType::Integer) {
        ts = ts_cell.integer;
        row.bucket = rule.bucket_of(ts);
        row.ts = ts_cell.real;
    } else {
        // NB: SQLite orders TEXT and BLOB above every number, so only a REAL can lie in the range here.
        row.ts = ts_cell.real;
        row.bucket = rule.bucket_of(row.ts);
    }
    scan.buckets.add(row);

    if (may_be_stored && ts_type == db::ColumnType::Integer) {
        MetricPoint point { .ts_ms = ts, .rss_mb = row.rss_mb, .cpu_pct = row.cpu_pct, .players = {}, .serverfps = row.serverfps,
                            .frametime_ms = row.frametime_ms };
        if (players)
            point.players = static_cast<std::uint32_t>(*players);
        scan.stored.push_back(point);
    }
}

void warn_about_unreadable(MetricsStore& store, InstanceId const& instance, DroppedValues dropped)
{
    std::uint64_t const now = rt::wall_clock_unix_ms(store.clock());
    auto& last = store.last_unreadable_warn_ms();
    std::uint64_t const previous = last.load();
    std::uint64_t const elapsed = now >= previous ? now - previous : 0;
    if (elapsed < unreadable_warning_interval_ms)
        return;
    last.store(now);
    rt::log::warn(log_target,
                  "metrics.db returned unreadable values; they were left out of this chart (this warning is rate-limited to once "
                  "every five minutes)",
                  { { "instance", instance }, { "dropped_rows", dropped.rows }, { "dropped_values", dropped.values } });
}

} // namespace

CoreErrorOr<std::vector<MetricPoint>> query_metrics_range(MetricsStore& store, InstanceId const& instance, std::uint64_t from_ms,
                                                          std::uint64_t to_ms, std::uint32_t limit)
{
    DroppedValues dropped;
    return query_metrics_range(store, instance, from_ms, to_ms, limit, dropped);
}

CoreErrorOr<std::vector<MetricPoint>> query_metrics_range(MetricsStore& store, InstanceId const& instance, std::uint64_t from_ms,
                                                          std::uint64_t to_ms, std::uint32_t limit, DroppedValues& dropped)
{
    auto const text = instance.text();
    auto const from = static_cast<std::int64_t>(std::min(from_ms, max_i64));
    auto const to = static_cast<std::int64_t>(std::min(to_ms, max_i64));
    BucketRule const rule { from, to, std::int64_t { limit } };
    RangeScan scan;
    {
        auto reader = store.reader().lock();
        auto select = reader->prepare(range_scan_sql);
        if (!select)
            return fail(std::move(select).error());
        if (auto bound = select->bind_all({ std::string_view { text }, from, to }); !bound)
            return fail(std::move(bound).error());
        for (;;) {
            auto row = select->step();
            if (!row)
                return fail(std::move(row).error());
            if (*row == db::Step::Done)
                break;
            take_row(*select, rule, limit, scan);
        }
    }
    // Every row while the range holds no more than the limit, else the averages of the buckets.
    std::vector<MetricPoint> points;
    if (scan.total <= std::int64_t { limit }) {
        if (scan.stored_failure)
            return fail(std::move(*scan.stored_failure));
        points = std::move(scan.stored);
    } else {
        points = scan.buckets.points(limit);
    }
    dropped = { clamp_u32(scan.bad_rows), clamp_u32(scan.bad_values) };
    if (dropped.rows != 0 || dropped.values != 0)
        warn_about_unreadable(store, instance, dropped);
    return points;
}

} // namespace ward::core::metrics

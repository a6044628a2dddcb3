#include <ward/core/metrics/range_query.h>

#include <algorithm>
#include <limits>
#include <ward/core/db/sqlite_error.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>
#include "metrics/store_limits.h"

namespace ward::core::metrics {

namespace {

constexpr std::int64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// ?1 instance, ?2 from, ?3 to. A row's player count is readable when NULL or an integer within 32 bits; a
// measure when NULL, an integer or a real.
constexpr std::string_view count_sql =
    "SELECT COUNT(*),"
    " COALESCE(SUM(CASE WHEN players IS NULL OR (typeof(players) = 'integer' AND players BETWEEN 0 AND 4294967295)"
    " THEN 0 ELSE 1 END), 0),"
    " COALESCE(SUM((rss_mb IS NOT NULL AND typeof(rss_mb) NOT IN ('integer', 'real'))"
    " + (cpu_pct IS NOT NULL AND typeof(cpu_pct) NOT IN ('integer', 'real'))"
    " + (serverfps IS NOT NULL AND typeof(serverfps) NOT IN ('integer', 'real'))"
    " + (frametime_ms IS NOT NULL AND typeof(frametime_ms) NOT IN ('integer', 'real'))), 0)"
    " FROM metrics WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3";

constexpr std::string_view raw_sql =
    "SELECT ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms FROM metrics"
    " WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 ORDER BY ts_ms ASC";

// ?4 is the limit. A row's bucket is its fractional position in the range times the limit, cut toward zero and
// held below the limit, so a row at the very end of the range falls into the last bucket.
constexpr std::string_view bucketed_sql =
    "WITH bucketed AS ("
    " SELECT CASE WHEN ?3 <= ?2 OR ?4 <= 1 THEN 0"
    " ELSE MIN(?4 - 1, CAST((CAST(ts_ms - ?2 AS REAL) / CAST(?3 - ?2 AS REAL)) * ?4 AS INTEGER)) END AS bucket,"
    " ts_ms,"
    " CASE WHEN typeof(rss_mb) IN ('integer', 'real') THEN rss_mb END AS rss_mb,"
    " CASE WHEN typeof(cpu_pct) IN ('integer', 'real') THEN cpu_pct END AS cpu_pct,"
    " players,"
    " CASE WHEN typeof(serverfps) IN ('integer', 'real') THEN serverfps END AS serverfps,"
    " CASE WHEN typeof(frametime_ms) IN ('integer', 'real') THEN frametime_ms END AS frametime_ms"
    " FROM metrics"
    " WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3"
    " AND (players IS NULL OR (typeof(players) = 'integer' AND players BETWEEN 0 AND 4294967295))"
    ")"
    " SELECT CAST(AVG(ts_ms) AS INTEGER), AVG(rss_mb), AVG(cpu_pct), CAST(ROUND(AVG(players)) AS INTEGER),"
    " AVG(serverfps), AVG(frametime_ms)"
    " FROM bucketed GROUP BY bucket ORDER BY bucket LIMIT ?4";

struct Counts {
    std::int64_t total { 0 };
    std::int64_t bad_rows { 0 };
    std::int64_t bad_values { 0 };
};

std::uint32_t clamp_u32(std::int64_t count) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, max_u32)); }

CoreErrorOr<Counts> count_rows(db::Statement& statement)
{
    if (auto row = statement.step(); !row)
        return fail(std::move(row).error());
    return Counts { statement.column_int64(0), statement.column_int64(1), statement.column_int64(2) };
}

/// Stored rows are read leniently: the count query has already counted what cannot be read, so an unreadable
/// player count drops its row and an unreadable measure drops just itself. Averages are SQLite's own numbers, so
/// an unreadable one is a fault of the query, not of the data.
enum class Rows { Stored, Averaged };

CoreErrorOr<std::vector<MetricPoint>> read_points(db::Statement& statement, Rows rows)
{
    std::vector<MetricPoint> points;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return fail(std::move(row).error());
        if (*row == db::Step::Done)
            return points;
        auto ts = statement.int64(0);
        if (!ts)
            return fail(std::move(ts).error());
        auto players = statement.optional_int64(3);
        bool const players_readable = players && !(*players && (**players < 0 || **players > max_u32));
        if (!players_readable && rows == Rows::Stored)
            continue;
        if (!players)
            return fail(std::move(players).error());
        if (!players_readable)
            return fail(db::binding_error("column 3 (players) holds an average outside the range of a player count"));
        MetricPoint point;
        point.ts_ms = *ts;
        if (*players)
            point.players = static_cast<std::uint32_t>(**players);
        std::optional<double>* measures[] = { &point.rss_mb, &point.cpu_pct, nullptr, &point.serverfps, &point.frametime_ms };
        for (int column = 1; column <= 5; ++column) {
            if (column == 3)
                continue;
            auto value = statement.optional_double(column);
            if (!value && rows == Rows::Averaged)
                return fail(std::move(value).error());
            *measures[column - 1] = value ? *value : std::nullopt;
        }
        points.push_back(point);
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
    CoreErrorOr<std::vector<MetricPoint>> points;
    Counts counts;
    {
        auto reader = store.reader().lock();
        auto count = reader->prepare(count_sql);
        if (!count)
            return fail(std::move(count).error());
        if (auto bound = count->bind_all({ std::string_view { text }, from, to }); !bound)
            return fail(std::move(bound).error());
        auto counted = count_rows(*count);
        if (!counted)
            return fail(std::move(counted).error());
        counts = *counted;

        bool const raw = counts.total <= std::int64_t { limit };
        auto select = reader->prepare(raw ? raw_sql : bucketed_sql);
        if (!select)
            return fail(std::move(select).error());
        auto bound = raw ? select->bind_all({ std::string_view { text }, from, to })
                         : select->bind_all({ std::string_view { text }, from, to, std::int64_t { limit } });
        if (!bound)
            return fail(std::move(bound).error());
        points = read_points(*select, raw ? Rows::Stored : Rows::Averaged);
    }
    if (!points)
        return points;
    dropped = { clamp_u32(counts.bad_rows), clamp_u32(counts.bad_values) };
    if (dropped.rows != 0 || dropped.values != 0)
        warn_about_unreadable(store, instance, dropped);
    return points;
}

} // namespace ward::core::metrics

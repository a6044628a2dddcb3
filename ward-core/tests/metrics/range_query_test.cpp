/*
 * Checks `query_metrics_range` against answers worked out by hand: stored rows up to the limit,
 * averaged buckets beyond it, the bounds, unreadable values and the warning about them. A test
 * seeds rows of any storage class into a fresh database, then asks through `query`, which reports
 * a failure and bundles the points with the dropped counts. The test that expects a failure calls
 * the function directly. The warning test also moves the manual clock between queries on one
 * store.
 */
#include "metrics_test_support.h"

#include <ward/core/metrics/range_query.h>
#include <ward/rt/log.h>

namespace metrics_range_test {

using namespace metrics_test_support;
using namespace ward::core;
using namespace ward::core::metrics;

std::string const id_text = "0190a6e2-7c3d-7b1e-8f00-1234567890ab";
// Built from `id_text`, which must stay above it: globals of one source file are initialised in
// the order they are written.
InstanceId const instance = *InstanceId::parse(id_text);

struct Range {
    std::vector<MetricPoint> points;
    DroppedValues dropped;
};

// A failed query is recorded as a test failure and gives back no points, so callers can go on to
// compare without checking first.
Range query(MetricsStore& store, std::uint64_t from, std::uint64_t to, std::uint32_t limit)
{
    Range range;
    auto points = query_metrics_range(store, instance, from, to, limit, range.dropped);
    EXPECT_TRUE(points) << points.error().text();
    if (points)
        range.points = std::move(*points);
    return range;
}

// Mirrors `sample` in the support header: the same rss / 100.0 and the same constants 60.0 and
// 16.5. The points are compared exactly, so the two must change together.
MetricPoint point(std::int64_t ts, std::optional<double> rss, std::optional<std::uint32_t> players)
{
    MetricPoint p;
    p.ts_ms = ts;
    p.rss_mb = rss;
    p.cpu_pct = rss ? std::optional { *rss / 100.0 } : std::nullopt;
    p.players = players;
    p.serverfps = 60.0;
    p.frametime_ms = 16.5;
    return p;
}

// Every row while the range holds no more than the limit, averaged buckets from one row more.
TEST(MetricsRange, raw_at_the_limit_and_bucketed_one_row_past_it)
{
    for (int const rows : { 300, 301 }) {
        MetricsDir dir;
        auto store = dir.open_checked();
        std::vector<StoredRow> stored;
        std::vector<MetricPoint> expected;
        for (int i = 0; i < rows; ++i) {
            stored.push_back(sample(1000 + i * 15'000, 100.0 + i, i % 7));
            expected.push_back(point(1000 + i * 15'000, 100.0 + i, static_cast<std::uint32_t>(i % 7)));
        }
        seed(*store, id_text, stored);
        // The range ends at 6'001'000 ms, while the last of 301 rows lies at 4'501'000. All rows
        // are inside, but the buckets after them are empty, so the bucketed answer has fewer
        // points than the limit.
        auto range = query(*store, 0, 1000 + 400 * 15'000, 300);
        if (rows == 300) {
            EXPECT_EQ(range.points, expected);
        } else {
            EXPECT_LE(range.points.size(), 300u);
            EXPECT_LT(range.points.size(), 301u);
            EXPECT_TRUE(std::is_sorted(range.points.begin(), range.points.end(), [](auto& a, auto& b) { return a.ts_ms < b.ts_ms; }));
        }
    }
}

// A row's bucket is its position in the range times the limit, cut toward zero; the range's end falls into the
// last bucket; a bucket without rows gives no point; players round half away from zero.
TEST(MetricsRange, buckets_average_by_position_in_the_range)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    // Five rows against a limit of 4 force buckets. Times 0 and 100 give positions 0 and 0.4, so
    // bucket 0 averages to time 50, rss 15 and 1.5 players, rounded to 2. Time 300 gives 1.2 and
    // stands alone in bucket 1, and bucket 2 is empty. Times 999 and 1000 share bucket 3: their
    // mean of 999.5 is cut to 999, and a missing measure stays missing.
    seed(*store, id_text,
         {
             { std::int64_t { 0 }, 10.0, nullptr, std::int64_t { 1 }, nullptr, nullptr },
             { std::int64_t { 100 }, 20.0, nullptr, std::int64_t { 2 }, nullptr, nullptr },
             { std::int64_t { 300 }, 30.0, nullptr, std::int64_t { 3 }, nullptr, nullptr },
             { std::int64_t { 999 }, nullptr, nullptr, nullptr, nullptr, 5.0 },
             { std::int64_t { 1000 }, nullptr, nullptr, nullptr, nullptr, 7.0 },
         });
    auto range = query(*store, 0, 1000, 4);
    std::vector<MetricPoint> const expected {
        { 50, 15.0, std::nullopt, 2u, std::nullopt, std::nullopt },
        { 300, 30.0, std::nullopt, 3u, std::nullopt, std::nullopt },
        { 999, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6.0 },
    };
    EXPECT_EQ(range.points, expected);
}

TEST(MetricsRange, the_smallest_limits_and_ranges)
{
    struct Case {
        std::string_view name;
        std::vector<std::int64_t> rows;
        std::uint64_t from, to;
        std::uint32_t limit;
        std::vector<std::int64_t> expected_ts;
    };
    // Three rows at 500 exceed the limit of 2, so the case with equal bounds does reach the bucket
    // arithmetic, where the width of the range is 0. One row with a limit of 1 is still answered
    // as stored.
    Case const cases[] {
        { "limit 1 over two rows averages them", { 100, 200 }, 0, 1000, 1, { 150 } },
        { "limit 1 over one row answers it", { 100 }, 0, 1000, 1, { 100 } },
        { "from equal to to puts every row into one bucket", { 500, 500, 500 }, 500, 500, 2, { 500 } },
        { "the bounds are inclusive", { 99, 100, 200, 201 }, 100, 200, 10, { 100, 200 } },
        { "a from past every row finds nothing", { 100 }, 1000, 2000, 10, {} },
        { "a to past the signed range is held at its end", { 100 }, 0, UINT64_MAX, 10, { 100 } },
    };
    for (auto const& c : cases) {
        MetricsDir dir;
        auto store = dir.open_checked();
        std::vector<StoredRow> rows;
        for (auto ts : c.rows)
            rows.push_back(sample(ts, 1.0, 1));
        seed(*store, id_text, rows);
        seed(*store, InstanceId::mint().text(), rows); // Another instance's rows are never counted.
        auto range = query(*store, c.from, c.to, c.limit);
        std::vector<std::int64_t> times;
        for (auto const& p : range.points)
            times.push_back(p.ts_ms);
        EXPECT_EQ(times, c.expected_ts) << c.name;
    }
}

// What a hand-edited file may hold: a player count that is text or a fraction drops its row in both modes; a
// measure that is text drops only itself.
TEST(MetricsRange, unreadable_values_are_left_out_and_counted)
{
    // Five rows fit a limit of 10 and are answered as stored; a limit of 1 puts them into one
    // bucket. The dropped counts must not depend on which way is taken.
    for (std::uint32_t const limit : { 10u, 1u }) {
        MetricsDir dir;
        auto store = dir.open_checked();
        seed(*store, id_text,
             {
                 { std::int64_t { 100 }, 10.0, nullptr, std::int64_t { 4 }, nullptr, nullptr },
                 { std::int64_t { 200 }, 90.0, nullptr, std::string_view { "four" }, nullptr, nullptr },
                 { std::int64_t { 300 }, 90.0, nullptr, 2.5, nullptr, nullptr },
                 { std::int64_t { 400 }, std::string_view { "big" }, std::string_view { "x" }, std::int64_t { 2 }, nullptr, nullptr },
                 { std::int64_t { 500 }, 20.0, nullptr, std::int64_t { 5'000'000'000 }, nullptr, nullptr },
             });
        auto range = query(*store, 0, 1000, limit);
        // The three rows are those with a text, a fraction and a count past 32 bits as players.
        // The two values are the texts in the row at 400, which itself stays.
        EXPECT_EQ(range.dropped.rows, 3u) << limit;
        EXPECT_EQ(range.dropped.values, 2u) << limit;
        if (limit == 10) {
            std::vector<MetricPoint> const expected {
                { 100, 10.0, std::nullopt, 4u, std::nullopt, std::nullopt },
                { 400, std::nullopt, std::nullopt, 2u, std::nullopt, std::nullopt },
            };
            EXPECT_EQ(range.points, expected);
        } else {
            // Only the rows at 100 and 400 count: mean time 250 and (4 + 2) / 2 = 3 players. The
            // rss mean is 10 and not 5, because an unreadable measure is skipped instead of being
            // read as 0.
            std::vector<MetricPoint> const expected { { 250, 10.0, std::nullopt, 3u, std::nullopt, std::nullopt } };
            EXPECT_EQ(range.points, expected);
        }
    }
}

// One row under a limit of 10 is answered as stored, where the time has to be an integer. Unlike
// an unreadable measure, a bad time is not left out but fails the whole query.
TEST(MetricsRange, a_sample_time_that_is_no_integer_fails_the_query)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    seed(*store, id_text, { { 150.5, 1.0, nullptr, nullptr, nullptr, nullptr } });
    auto points = query_metrics_range(*store, instance, 0, 1000, 10);
    ASSERT_FALSE(points);
    EXPECT_EQ(points.error().kind(), CoreErrorKind::MetricsDb);
}

// One warning per five minutes, however many queries meet unreadable values; the clock going back never warns.
TEST(MetricsRange, unreadable_values_warn_at_most_once_every_five_minutes)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    seed(*store, id_text, { { std::int64_t { 100 }, std::string_view { "x" }, nullptr, nullptr, nullptr, nullptr } });
    ward::rt::log::Capture capture;
    // Counts everything captured so far under this log target, so the numbers expected below are
    // running totals.
    auto const warnings = [&] { return capture.events_for("ward_core::metrics::store").size(); };
    auto const at = [&](std::int64_t ms) { dir.clock.set_system_time(ward::rt::Clock::SystemTime { std::chrono::milliseconds { ms } }); };

    // The first query that meets an unreadable value warns at once. The row keeps its place
    // because only its rss is text, hence 0 dropped rows and 1 dropped value.
    query(*store, 0, 1000, 10);
    ASSERT_EQ(warnings(), 1u);
    auto const first = capture.events_for("ward_core::metrics::store").front();
    EXPECT_EQ(first.message, "metrics.db returned unreadable values; they were left out of this chart (this warning is rate-limited "
                             "to once every five minutes)");
    EXPECT_EQ(first.field("instance"), id_text);
    EXPECT_EQ(first.field("dropped_rows"), "0");
    EXPECT_EQ(first.field("dropped_values"), "1");

    struct Step {
        std::int64_t clock_ms;
        std::size_t warnings;
    };
    // The steps share one store and depend on their order. At 299'999 ms the wait is a millisecond
    // short; at 300'000 the second warning comes. The query a millisecond later stays silent
    // because the five minutes now count from that second warning.
    for (auto const step : { Step { now_ms + 60'000, 1 }, Step { now_ms + 299'999, 1 }, Step { now_ms - 3'600'000, 1 },
                             Step { now_ms + 300'000, 2 }, Step { now_ms + 300'001, 2 } }) {
        at(step.clock_ms);
        query(*store, 0, 1000, 10);
        EXPECT_EQ(warnings(), step.warnings) << step.clock_ms - now_ms;
    }
}

} // namespace metrics_range_test

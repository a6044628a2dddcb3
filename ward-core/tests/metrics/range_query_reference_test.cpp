// The one-pass range query against the two statements it replaced (a count that picks the answer, then the raw
// rows or a GROUP BY of buckets through SQLite's sorter), run on the same file: every point, every bit of every
// average, the counts of what was left out and the failures must match where a fault could hide.

#include "metrics_test_support.h"

#include <cstring>
#include <limits>
#include <ward/core/metrics/range_query.h>
#include "metrics/range_scan.h"

namespace metrics_range_reference_test {

using namespace metrics_test_support;
using namespace ward::core;
using namespace ward::core::metrics;

// The statements the query ran before it became one pass, kept verbatim as the reference.
constexpr std::string_view old_count_sql =
    "SELECT COUNT(*),"
    " COALESCE(SUM(CASE WHEN players IS NULL OR (typeof(players) = 'integer' AND players BETWEEN 0 AND 4294967295)"
    " THEN 0 ELSE 1 END), 0),"
    " COALESCE(SUM((rss_mb IS NOT NULL AND typeof(rss_mb) NOT IN ('integer', 'real'))"
    " + (cpu_pct IS NOT NULL AND typeof(cpu_pct) NOT IN ('integer', 'real'))"
    " + (serverfps IS NOT NULL AND typeof(serverfps) NOT IN ('integer', 'real'))"
    " + (frametime_ms IS NOT NULL AND typeof(frametime_ms) NOT IN ('integer', 'real'))), 0)"
    " FROM metrics WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3";
// Has no filter on `players` and no row limit: rows with an unreadable player count are skipped
// while reading, and the caller runs this only when the count is within the limit.
constexpr std::string_view old_raw_sql =
    "SELECT ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms FROM metrics"
    " WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3 ORDER BY ts_ms ASC";
// With a range of 0 to 1000 and a limit of 10, time 950 gives 9.5 and goes to bucket 9; time 1000
// gives 10, which MIN pulls back to 9. The first CASE branch avoids dividing by an empty range. A
// measure of another type becomes NULL, which AVG skips, while an unreadable player count removes
// its whole row. The final LIMIT makes a limit of 0 answer nothing.
constexpr std::string_view old_bucketed_sql =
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

// One query's outcome in a form both versions can fill. When `failure` holds a text, `points` is
// empty.
struct Answer {
    std::vector<MetricPoint> points;
    DroppedValues dropped;
    std::optional<std::string> failure;
};

// The old query's reading of its rows: stored rows leniently, averages strictly.
std::optional<std::string> read_old_points(ward::core::db::Statement& statement, bool averaged, std::vector<MetricPoint>& points)
{
    // Ends with no text when the rows run out, or with the error text at the first failure. Points
    // read before a failure are still in `points`, so the caller has to clear them.
    for (;;) {
        auto row = statement.step();
        if (!row)
            return row.error().text();
        if (*row == ward::core::db::Step::Done)
            return std::nullopt;
        // The time is read before the player count, so a bad time fails the answer even in a row
        // that would have been skipped. Buckets cast their mean time to an integer in the SQL.
        auto ts = statement.int64(0);
        if (!ts)
            return ts.error().text();
        auto players = statement.optional_int64(3);
        // Three layers are tested here: the read succeeded, the column is not NULL, and the value
        // fits 32 unsigned bits. A NULL count is readable and leaves the point without players;
        // the range check is what makes the cast below lossless.
        bool const readable = players && !(*players && (**players < 0 || **players > 4294967295));
        if (!readable && !averaged)
            continue;
        // The bucketed statement averages only counts from 0 to 4294967295, and a rounded mean of
        // those stays in that range, so this counts as a failure and not as a row to skip.
        if (!readable)
            return "an unreadable average";
        MetricPoint point;
        point.ts_ms = *ts;
        if (*players)
            point.players = static_cast<std::uint32_t>(**players);
        // Indexed by column number minus one. The null slot stands for column 3, `players`, which
        // the loop leaves out, so the two lists must change together.
        std::optional<double>* measures[] = { &point.rss_mb, &point.cpu_pct, nullptr, &point.serverfps, &point.frametime_ms };
        for (int column : { 1, 2, 4, 5 }) {
            auto value = statement.optional_double(column);
            if (!value && averaged)
                return value.error().text();
            *measures[column - 1] = value ? *value : std::nullopt;
        }
        points.push_back(point);
    }
}

// Counts first, then runs one of the two select statements on the same locked reader. The points
// are built as plain values, so the statements and the lock can end with the function.
Answer old_two_pass(MetricsStore& store, std::string const& instance, std::uint64_t from_ms, std::uint64_t to_ms, std::uint32_t limit)
{
    // SQLite integers are signed 64-bit. A plain cast would turn UINT64_MAX into -1, and a range
    // up to it would find no row from 0 on; holding the bound at the signed maximum keeps it
    // open-ended.
    auto const max_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto const from = static_cast<std::int64_t>(std::min(from_ms, max_i64));
    auto const to = static_cast<std::int64_t>(std::min(to_ms, max_i64));
    Answer answer;
    auto reader = store.reader().lock();
    auto count = reader->prepare(old_count_sql);
    EXPECT_TRUE(count && count->bind_all({ std::string_view { instance }, from, to }));
    // An aggregate without GROUP BY gives one row even when nothing matches, and the COALESCE
    // calls turn the NULL sums of that case into 0, so the columns can be read directly.
    EXPECT_TRUE(count->step());
    auto const total = count->column_int64(0);
    answer.dropped = { static_cast<std::uint32_t>(count->column_int64(1)), static_cast<std::uint32_t>(count->column_int64(2)) };
    // The total includes rows that will be left out. Three good rows and one with a text player
    // count make 4, so a limit of 3 picks buckets although only three rows can be used.
    bool const raw = total <= std::int64_t { limit };
    auto select = reader->prepare(raw ? old_raw_sql : old_bucketed_sql);
    EXPECT_TRUE(select);
    if (raw)
        EXPECT_TRUE(select->bind_all({ std::string_view { instance }, from, to }));
    else
        EXPECT_TRUE(select->bind_all({ std::string_view { instance }, from, to, std::int64_t { limit } }));
    answer.failure = read_old_points(*select, !raw, answer.points);
    if (answer.failure)
        answer.points.clear(); // A failure answered no points.
    return answer;
}

// The instance text must parse, as the result is dereferenced unchecked. `dropped` is handed over
// by reference and is compared even when the query fails.
Answer one_pass(MetricsStore& store, std::string const& instance, std::uint64_t from, std::uint64_t to, std::uint32_t limit)
{
    Answer answer;
    auto points = query_metrics_range(store, *InstanceId::parse(instance), from, to, limit, answer.dropped);
    if (points)
        answer.points = std::move(*points);
    else
        answer.failure = points.error().text();
    return answer;
}

// Bit for bit: a NaN never comes back, and -0.0 against 0.0 would be a difference worth seeing.
bool same_bits(std::optional<double> a, std::optional<double> b)
{
    // Two missing values are equal, and a missing one never equals a present one. Comparing with
    // == would let 0.0 pass for -0.0.
    if (a.has_value() != b.has_value())
        return false;
    return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// `old` is the expected side. The failure texts are compared too, so the new query must fail with
// the same words.
void expect_same(Answer const& old, Answer const& now, std::string_view name)
{
    EXPECT_EQ(now.failure, old.failure) << name;
    EXPECT_EQ(now.dropped.rows, old.dropped.rows) << name;
    EXPECT_EQ(now.dropped.values, old.dropped.values) << name;
    // The size check must stop the function, since the loop indexes both lists by the old one's
    // length. It leaves only this function, so the remaining cases still run.
    ASSERT_EQ(now.points.size(), old.points.size()) << name;
    for (std::size_t i = 0; i < old.points.size(); ++i) {
        auto const& o = old.points[i];
        auto const& n = now.points[i];
        EXPECT_EQ(n.ts_ms, o.ts_ms) << name << " point " << i;
        EXPECT_EQ(n.players, o.players) << name << " point " << i;
        EXPECT_TRUE(same_bits(n.rss_mb, o.rss_mb)) << name << " point " << i;
        EXPECT_TRUE(same_bits(n.cpu_pct, o.cpu_pct)) << name << " point " << i;
        EXPECT_TRUE(same_bits(n.serverfps, o.serverfps)) << name << " point " << i;
        EXPECT_TRUE(same_bits(n.frametime_ms, o.frametime_ms)) << name << " point " << i;
    }
}

// Two ids that differ only in their last group. With both in one file, a query that loses its
// instance condition picks up the other's rows.
std::string const ours = "0190a6e2-7c3d-7b1e-8f00-00000000aaaa";
std::string const theirs = "0190a6e2-7c3d-7b1e-8f00-00000000bbbb";

/// One row of one instance, written in the order given, so instances interleave as the poll tasks write them.
struct Written {
    // Points at one of the two constants above, which outlive every list of rows.
    std::string const* instance;
    StoredRow row;
};

// Unlike `seed`, takes the instance from each row, so one transaction can mix both. The order of
// the list is the order of the inserts.
void write_in_order(MetricsStore& store, std::vector<Written> const& rows)
{
    auto writer = store.writer().lock();
    ASSERT_TRUE(writer->execute_batch("BEGIN;"));
    for (auto const& w : rows) {
        auto inserted = writer->execute(
            "INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            { std::string_view { *w.instance }, w.row.ts_ms, w.row.rss_mb, w.row.cpu_pct, w.row.players, w.row.serverfps, w.row.frametime_ms });
        ASSERT_TRUE(inserted) << inserted.error().text();
    }
    ASSERT_TRUE(writer->execute_batch("COMMIT;"));
}

/// Samples of both instances at the same times, their values apart, with fractions that do not sum exactly.
std::vector<Written> both_every(std::int64_t first, std::int64_t step, int count)
{
    // Gives two rows per step, `count` for each instance. Thirds, sevenths, ninths and elevenths
    // mostly have no exact double, so a change in how the sums are formed can show in the last
    // bits. The other instance has 40 to 42 players against 0 to 4 here, so a leaked row would
    // shift the mean clearly.
    std::vector<Written> rows;
    for (int i = 0; i < count; ++i) {
        std::int64_t const ts = first + i * step;
        double const n = static_cast<double>(i % 97);
        rows.push_back({ &ours, { ts, 4096.1 + n / 3.0, n / 7.0, std::int64_t { i % 5 }, 60.0 - n / 9.0, 16.6 + n / 11.0 } });
        rows.push_back({ &theirs, { ts, 100.3 + n, 3.3, std::int64_t { 40 + i % 3 }, 30.1, 33.3 } });
    }
    return rows;
}

// Keeps the order of the parts, not of the times: the case with gaps writes times around 900'000
// before those around 450'000, so the order of writing is not the order of time.
std::vector<Written> joined(std::vector<std::vector<Written>> parts)
{
    std::vector<Written> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Leaves the other instance without rows, so its turn in the same case compares two answers over
// nothing.
std::vector<Written> ours_only(std::vector<StoredRow> rows)
{
    std::vector<Written> all;
    for (auto& row : rows)
        all.push_back({ &ours, std::move(row) });
    return all;
}

// SQLite stores an infinity as a REAL but turns a NaN into NULL, so adding both infinities has to
// end as a missing mean.
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(MetricsRangeOnePass, answers_what_the_count_and_group_by_answered)
{
    struct Case {
        std::string_view name;
        std::vector<Written> rows;
        std::uint64_t from, to;
        std::uint32_t limit;
    };
    // About 1.718e12 ms. Summed over 7000 rows this is near 1.2e16, past 2^53 (about 9.0e15),
    // where a double no longer holds every integer and the mean time depends on how the sum is
    // kept.
    std::int64_t const year_ago = now_ms - 365 * day_ms;
    // In the boundary case, 11 rows at 0 to 1000 exceed the limit of 10; time 1000 joins 900 in
    // the last bucket. In plain double addition 1e16 + 1.0 - 1e16 gives 0 and not 1, which is why
    // that case fixes the order of its values. The year case takes every 64th sample, 32'850 rows
    // 16 minutes apart. Unreadable values among buckets come to 4 dropped rows and 3 dropped
    // values, with 4'294'967'295 as the largest count still accepted.
    Case const cases[] {
        { "one row under the limit: every row", both_every(1000, 15'000, 299), 0, 1000 + 400 * 15'000, 300 },
        { "exactly the limit: every row", both_every(1000, 15'000, 300), 0, 1000 + 400 * 15'000, 300 },
        { "one row past the limit: buckets", both_every(1000, 15'000, 301), 0, 1000 + 400 * 15'000, 300 },
        { "the limit counts the rows it leaves out",
          joined({ both_every(1000, 15'000, 3), ours_only({ { std::int64_t { 50'000 }, 1.0, nullptr, std::string_view { "x" }, nullptr, nullptr } }) }),
          0, 100'000, 3 },
        { "an empty range among rows", both_every(1000, 1000, 50), 200'000, 300'000, 10 },
        { "an empty file", {}, 0, 1'000'000, 10 },
        { "gaps of many empty buckets",
          joined({ both_every(0, 100, 40), both_every(900'000, 100, 40), both_every(450'000, 7, 3) }), 0, 1'000'000, 50 },
        { "rows on the range's two ends", joined({ both_every(5000, 5000, 20), both_every(0, 100'000, 2) }), 0, 100'000, 4 },
        { "rows on every bucket boundary", both_every(0, 100, 11), 0, 1000, 10 },
        { "boundaries that fall between milliseconds", both_every(1, 1, 1000), 1, 1000, 7 },
        { "a range that starts and ends inside the rows", both_every(0, 10, 1000), 1234, 8765, 13 },
        { "sums of times past 2^53 in one bucket", both_every(year_ago, 15'000, 7000), 0, UINT64_MAX, 1 },
        { "a year at 15 s in 300 buckets", both_every(year_ago, 15'000 * 64, 365 * 5760 / 64), static_cast<std::uint64_t>(year_ago),
          static_cast<std::uint64_t>(now_ms), 300 },
        { "the same time many times, values in an order that rounds",
          joined({ ours_only({ { std::int64_t { 500 }, 0.1, 1e16, std::int64_t { 1 }, -1e16, 3.3 },
                               { std::int64_t { 500 }, 0.2, 1.0, std::int64_t { 2 }, 1.0, 1e-3 },
                               { std::int64_t { 500 }, 0.3, -1e16, std::int64_t { 2 }, 1e16, 7.7 } }),
                   both_every(0, 10, 30) }),
          0, 1000, 2 },
        { "player means on a half round away from zero",
          ours_only({ sample(100, 1.0, 1), sample(101, 1.0, 2), sample(600, 1.0, 2), sample(601, 1.0, 3), sample(900, 1.0, 0) }), 0, 1000, 2 },
        { "from equal to to: one bucket", both_every(500, 0, 5), 500, 500, 2 },
        { "to before from finds nothing", both_every(0, 10, 50), 400, 100, 5 },
        { "limit 1 over many rows", both_every(0, 10, 50), 0, 1000, 1 },
        { "limit 0 over rows answers nothing", both_every(0, 10, 5), 0, 1000, 0 },
        { "limit 0 over no rows", both_every(0, 10, 5), 5000, 6000, 0 },
        { "a to past the signed range", both_every(0, 10, 50), 0, UINT64_MAX, 7 },
        { "a from past the signed range", both_every(0, 10, 50), UINT64_MAX, UINT64_MAX, 7 },
        { "unreadable values among buckets",
          joined({ both_every(0, 10, 40),
                   ours_only({ { std::int64_t { 105 }, 90.0, nullptr, std::string_view { "four" }, nullptr, nullptr },
                               { std::int64_t { 115 }, 90.0, nullptr, 2.5, nullptr, nullptr },
                               { std::int64_t { 125 }, 90.0, nullptr, std::int64_t { -1 }, nullptr, nullptr },
                               { std::int64_t { 135 }, 90.0, nullptr, std::int64_t { 5'000'000'000 }, nullptr, nullptr },
                               { std::int64_t { 145 }, std::string_view { "big" }, std::string_view { "x" }, std::int64_t { 2 }, nullptr, nullptr },
                               { std::int64_t { 155 }, 1.0, 2.0, std::int64_t { 4'294'967'295 }, std::string_view { "" }, 9.0 } }) }),
          0, 400, 6 },
        { "unreadable values among stored rows",
          ours_only({ { std::int64_t { 105 }, 90.0, nullptr, std::string_view { "four" }, nullptr, nullptr },
                      { std::int64_t { 145 }, std::string_view { "big" }, std::string_view { "x" }, std::int64_t { 2 }, nullptr, nullptr },
                      { std::int64_t { 155 }, std::int64_t { 7 }, 2.0, std::int64_t { 4'294'967'295 }, std::string_view { "" }, 9.0 } }),
          0, 400, 6 },
        { "infinite measures, and a mean of both infinities",
          ours_only({ { std::int64_t { 10 }, inf, -inf, std::int64_t { 1 }, inf, 1.0 },
                      { std::int64_t { 20 }, -inf, -inf, std::int64_t { 1 }, 1.0, 1.0 },
                      { std::int64_t { 30 }, 1.0, 1.0, std::int64_t { 1 }, 1.0, 1.0 } }),
          0, 100, 1 },
        { "a time stored as a REAL is averaged in a bucket",
          joined({ both_every(0, 10, 30), ours_only({ { 150.5, 1.0, nullptr, nullptr, nullptr, nullptr },
                                                       { 99.99999, 5.0, nullptr, std::int64_t { 3 }, nullptr, nullptr } }) }),
          0, 290, 3 },
        { "a time stored as a REAL fails an answer of stored rows",
          ours_only({ sample(100, 1.0, 1), { 150.5, 1.0, nullptr, nullptr, nullptr, nullptr }, sample(200, 1.0, 1) }), 0, 1000, 10 },
    };
    for (auto const& c : cases) {
        MetricsDir dir;
        auto store = dir.open_checked();
        write_in_order(*store, c.rows);
        // Asking for both instances puts the scanned rows once before and once after the
        // neighbour's in an index ordered by instance, so running over either edge would show.
        for (auto const* instance : { &ours, &theirs }) {
            auto const name = std::string { c.name } + (instance == &ours ? "" : " (the other instance)");
            expect_same(old_two_pass(*store, *instance, c.from, c.to, c.limit), one_pass(*store, *instance, c.from, c.to, c.limit), name);
        }
    }
}

// The scan walks the index on (instance, ts_ms) in its order: no sorter and no temporary b-tree.
TEST(MetricsRangeOnePass, the_scan_follows_the_index_without_a_temporary_b_tree)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    write_in_order(*store, both_every(0, 10, 100));
    auto reader = store->reader().lock();
    // The prefix makes SQLite describe its plan instead of running the scan, so the check covers
    // the very text held in `range_scan_sql`.
    auto plan = reader->prepare(std::string { "EXPLAIN QUERY PLAN " } + std::string { range_scan_sql });
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_TRUE(plan->bind_all({ std::string_view { ours }, std::int64_t { 0 }, std::int64_t { 1000 } }));
    std::string details;
    for (;;) {
        auto row = plan->step();
        ASSERT_TRUE(row) << row.error().text();
        if (*row == ward::core::db::Step::Done)
            break;
        // Column 3 of a plan row is its description; the lines are joined so that a failed check
        // prints the whole plan.
        details += plan->column_text(3) + "\n";
    }
    // SQLite writes inclusive bounds as > and < in a plan, so this text also stands for >= and <=.
    // Both bounds must appear: with only one of them used, the scan would read rows outside the
    // range.
    EXPECT_NE(details.find("USING INDEX idx_metrics_instance_ts (instance=? AND ts_ms>? AND ts_ms<?)"), std::string::npos) << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
    // SQLite says SEARCH for a lookup by key and SCAN for a walk over a whole table or index.
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;
}

} // namespace metrics_range_reference_test

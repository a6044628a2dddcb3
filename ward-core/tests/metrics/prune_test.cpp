/*
 * Seeds a real metrics.db, moves the manual clock, runs `prune_metrics` and reads the table back
 * to see which samples are left. The database is opened and checked under the fixture's fixed
 * time, and the table test sets the clock to each case's own time after seeding, just before the
 * prune. Rows carry one instance id, so the times alone decide what goes. Besides the rows, the
 * tests check the returned count, the refusal of a zero retention and the file's page count.
 */
#include "metrics_test_support.h"

#include <algorithm>

namespace metrics_prune_test {

using namespace metrics_test_support;
using namespace ward::core;
using namespace ward::core::metrics;

// Reads through the writer connection and gives up its lock on return. The newest-first order must
// match the `kept` lists, which are compared element by element.
std::vector<std::int64_t> stored_times(MetricsStore& store)
{
    std::vector<std::int64_t> times;
    auto writer = store.writer().lock();
    auto select = writer->prepare("SELECT ts_ms FROM metrics ORDER BY ts_ms DESC");
    while (select && select->step() == db::Step::Row)
        times.push_back(select->column_int64(0));
    return times;
}

// The cut-off is the earlier of now and the newest sample, minus the retention; rows at the cut-off stay.
TEST(MetricsPrune, deletes_what_lies_before_the_retention_counted_from_the_earlier_of_now_and_the_newest)
{
    constexpr std::int64_t hour_ms = 3'600'000;
    struct Case {
        std::string_view name;
        std::int64_t clock_ms;
        std::uint32_t days;
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> kept; // Newest first.
    };
    std::int64_t const stale = now_ms - 40 * day_ms;
    std::int64_t const recent = now_ms - hour_ms;
    std::int64_t const future = now_ms + day_ms;
    // In the first case the newest sample is 40 days old, so 30 days of retention put the cut 70
    // days back: the row at 70 days stays and the one a millisecond older goes. In the last case a
    // cut counted from -1 would lie at -86'400'001 and wrongly keep that row. The largest
    // retention is about 3.7e17 ms, which fits 64 bits but not 32.
    Case const cases[] {
        { "newest sample 40 days old keeps 70 days", now_ms, 30, { stale, now_ms - 70 * day_ms, now_ms - 70 * day_ms - 1 },
          { stale, now_ms - 70 * day_ms } },
        { "newest sample an hour old counts from it", now_ms, 30, { recent, recent - 30 * day_ms, recent - 30 * day_ms - 1 },
          { recent, recent - 30 * day_ms } },
        { "a sample from the future never moves the cut past now", now_ms, 30, { future, now_ms - 30 * day_ms, now_ms - 30 * day_ms - 1 },
          { future, now_ms - 30 * day_ms } },
        { "an empty table deletes nothing", now_ms, 30, {}, {} },
        { "a clock before 1970 plus the retention cuts at 0", 10 * day_ms, 30, { 5, 0, -5 }, { 5, 0 } },
        { "a clock before 1970 reads as 0", -day_ms, 1, { 5, 0, -5 }, { 5, 0 } },
        { "the largest retention computes without overflow", now_ms, 4'294'967'295u, { now_ms, 0, -1 }, { now_ms, 0 } },
        { "a negative newest sample is not used", now_ms, 1, { -1, -day_ms * 2 }, {} },
    };
    for (auto const& c : cases) {
        MetricsDir dir;
        auto store = dir.open_checked();
        std::vector<StoredRow> rows;
        for (auto ts : c.rows)
            rows.push_back(sample(ts, 1.0, 1));
        seed(*store, "0190a6e2-7c3d-7b1e-8f00-1234567890ab", rows);
        dir.clock.set_system_time(ward::rt::Clock::SystemTime { std::chrono::milliseconds { c.clock_ms } });

        auto deleted = prune_metrics(*store, c.days);
        ASSERT_TRUE(deleted) << c.name << ": " << deleted.error().text();
        EXPECT_EQ(*deleted, c.rows.size() - c.kept.size()) << c.name;
        EXPECT_EQ(stored_times(*store), c.kept) << c.name;
    }
}

// The whole error text is compared, and the count read afterwards shows that the refusal left the
// stored sample in place.
TEST(MetricsPrune, a_retention_of_zero_days_is_refused_and_deletes_nothing)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    seed(*store, "0190a6e2-7c3d-7b1e-8f00-1234567890ab", { sample(0, 1.0, 1) });
    auto deleted = prune_metrics(*store, 0);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "database error: metrics prune: retention must be at least 1 day, refusing to delete every sample");
    EXPECT_EQ(stored_times(*store).size(), 1u);
}

// A prune hands freed pages back to the file system, at most one vacuum step of them.
TEST(MetricsPrune, a_prune_that_deletes_returns_at_most_one_vacuum_step_of_pages)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    std::vector<StoredRow> rows;
    for (int i = 0; i < 40'000; ++i)
        rows.push_back(sample(now_ms - 400 * day_ms + i, 4096.0, 4));
    // This sample makes the newest time equal to now, so the cut is 30 days ago. Without it the
    // cut would be counted from the old rows themselves and none of them would go.
    rows.push_back(sample(now_ms, 4096.0, 4));
    seed(*store, "0190a6e2-7c3d-7b1e-8f00-1234567890ab", rows);
    auto const pages_before = std::stoll(writer_answer(*store, "PRAGMA page_count"));

    ASSERT_EQ(prune_metrics(*store, 30), 40'000u);
    auto const pages_after = std::stoll(writer_answer(*store, "PRAGMA page_count"));
    EXPECT_LT(pages_after, pages_before);
    EXPECT_GE(pages_after, pages_before - vacuum_step_pages);
    // Pages left on the free list show that the delete freed more than the prune handed back, so
    // the step limit was really reached.
    EXPECT_GT(std::stoll(writer_answer(*store, "PRAGMA freelist_count")), 0) << "the rest waits for the next prune";
}

} // namespace metrics_prune_test

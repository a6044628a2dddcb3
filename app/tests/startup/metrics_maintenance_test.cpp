/*
 * Checks metrics pruning from several sides: the comparison of the two clocks, the limits on the
 * retention, the integrity check and prune at start, the daily coroutine, and the prune after a
 * changed retention. The tests that prune seed a temporary store with rows of known age, run one
 * start-up function, and read the outcome from captured log lines rather than from the rows, so
 * the capture has to exist before that function runs. A store from open_checked is ready for use,
 * while one from open on an existing file still waits for its check. The daily loop sleeps on the
 * manual clock of the directory fixture, so whole days pass without real waiting.
 */
#include "metrics/metrics_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/error/message_dialog.h>
#include <ward/rt/task_scope.h>
#include <hostwarden/startup/metrics_maintenance.h>
#include <ward/core/db/sqlite_error.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>

namespace metrics_maintenance_test {

using namespace std::chrono_literals;
using hostwarden::startup::decide_prune_tick;
using hostwarden::startup::PruneClockReading;
using metrics_test_support::day_ms;
using metrics_test_support::MetricsDir;
using metrics_test_support::now_ms;
using metrics_test_support::sample;
using metrics_test_support::StoredRow;

auto const instance_text = std::string { "0190a6e2-7c3d-7b1e-8f00-1234567890ab" };

// Keeps the text of each dialog, so a test can check both what the operator is told and that
// nothing was shown at all.
class RecordedDialogs final : public hostwarden::error::MessageDialogs {
public:
    bool show(hostwarden::error::MessageDialogRequest const& request) override
    {
        shown.push_back(request.message);
        return true;
    }
    std::vector<std::string> shown;
};

// Compares the whole message, so a line that merely contains the text is not counted. The
// comparison's bool adds 0 or 1 to the count.
std::size_t lines_saying(ward::rt::log::Capture const& log, std::string_view message)
{
    std::size_t count = 0;
    for (auto const& event : log.events())
        count += event.message == message;
    return count;
}

TEST(MetricsPruneTick, clocks_that_disagree_beyond_either_limit_skip_the_prune)
{
    // The two durations are offsets from the previous reading, not absolute times, and skew is the
    // size of their difference in seconds without its sign.
    struct Case {
        std::string_view what;
        std::chrono::seconds monotonic;
        std::chrono::seconds wall;
        bool prune;
        std::uint64_t skew;
    };
    auto const day = 86'400s;
    // The limits are uneven and both are inclusive: the wall clock may lag the monotonic one by
    // 3,600 s and lead it by 604,800 s. A wall clock that falls before the previous reading counts
    // as no time passed, so -60 s against 86,400 s gives a skew of 86,400 and not 86,460.
    Case const cases[] = {
        { "clocks agree", day, day, true, 0 },
        { "wall clock set back two hours", day, day - 7'200s, false, 7'200 },
        { "wall clock set back 30 minutes", day, day - 1'800s, true, 1'800 },
        { "monotonic ahead by exactly an hour", day, day - 3'600s, true, 3'600 },
        { "monotonic ahead by an hour and a second", day, day - 3'601s, false, 3'601 },
        { "wall clock before the previous reading", day, -60s, false, 86'400 },
        { "wall clock eight days ahead", day, day + 8 * day, false, 691'200 },
        { "wall clock exactly seven days ahead", day, day + 7 * day, true, 604'800 },
        { "wall clock seven days and a second ahead", day, day + 7 * day + 1s, false, 604'801 },
    };
    // The two bases are unrelated numbers, so only the differences from them may count. A decision
    // that compared the clocks' absolute values would see them about 1,749,000,000 s apart.
    PruneClockReading const previous { ward::rt::Clock::SteadyTime { 1'000'000s }, ward::rt::Clock::SystemTime { 1'750'000'000s } };
    for (auto const& c : cases) {
        auto decision = decide_prune_tick(previous, { previous.monotonic + c.monotonic, previous.wall + c.wall });
        EXPECT_EQ(decision.prune, c.prune) << c.what;
        EXPECT_EQ(decision.skew_secs, c.skew) << c.what;
        EXPECT_EQ(decision.monotonic_secs, static_cast<std::uint64_t>(c.monotonic.count())) << c.what;
    }
}

TEST(MetricsPruneTick, the_retention_is_one_day_for_zero_and_at_most_a_year)
{
    // The pairs sit on and beyond both ends of the range: 0 and 1 both give 1, 365 stays as it is,
    // and 400 drops to 365.
    std::pair<std::uint32_t, std::uint32_t> const cases[] = { { 0, 1 }, { 1, 1 }, { 30, 30 }, { 365, 365 }, { 400, 365 }, { 1000, 365 } };
    for (auto const& [configured, effective] : cases)
        EXPECT_EQ(hostwarden::startup::effective_metrics_retention(configured), effective) << configured;
}

// Samples at now, two days, forty days and four hundred days old.
void seed_ages(ward::core::metrics::MetricsStore& store)
{
    std::vector<StoredRow> rows;
    // The ages fall on either side of the retentions used below: 30 days removes the rows 40 and
    // 400 days old, 365 days removes only the oldest, and one day removes the two-day row as well.
    for (std::int64_t days : { 0, 2, 40, 400 })
        rows.push_back(sample(now_ms - days * day_ms, 1024.0, 1));
    metrics_test_support::seed(store, instance_text, rows);
}

TEST(MetricsStartupCheck, a_sound_file_is_prepared_and_pruned_once_and_a_prune_of_nothing_says_nothing)
{
    MetricsDir dir;
    {
        // The inner scope closes this store before the file is opened again, so the second open
        // finds what a finished earlier run would leave on disk.
        auto first = dir.open_checked();
        seed_ages(*first);
    }
    auto store = dir.open();
    ASSERT_TRUE(store->init_pending()) << "a file from an earlier run waits for the check";
    ward::rt::log::Capture log;
    bool exit_requested = false;
    RecordedDialogs dialogs;
    // The last value is the retention in days. With 30, the rows 40 and 400 days old go and the
    // two younger ones stay, which is the 2 expected in the pruned field.
    hostwarden::startup::check_metrics_store_at_startup({ &dialogs, [&] { exit_requested = true; }, dir.file(), store, 30 });
    EXPECT_FALSE(store->init_pending());
    auto const pruned = log.events_for("hostwarden_lib");
    ASSERT_EQ(lines_saying(log, "pruned old metrics samples on startup"), 1u);
    for (auto const& event : pruned) {
        if (event.message == "pruned old metrics samples on startup") {
            EXPECT_EQ(event.field("pruned"), "2");
        }
    }
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(exit_requested);

    // A second capture keeps this call's lines apart from the first one's. The old rows are gone
    // by now, so the same retention finds nothing to delete.
    ward::rt::log::Capture again;
    hostwarden::startup::check_metrics_store_at_startup({ &dialogs, [&] { exit_requested = true; }, dir.file(), store, 30 });
    EXPECT_EQ(lines_saying(again, "pruned old metrics samples on startup"), 0u);
}

TEST(MetricsStartupCheck, a_damaged_file_is_reported_as_its_step_then_the_program_exits_and_nothing_is_written)
{
    MetricsDir dir;
    {
        auto first = dir.open_checked();
        std::vector<StoredRow> rows;
        // 5,000 rows 15 seconds apart cover just under 21 hours, so none is old enough for a
        // 30-day prune. Their number spreads the file over many database pages, which gives the
        // damage something to hit.
        for (int i = 0; i < 5000; ++i)
            rows.push_back(sample(now_ms - i * 15'000, 4096.0 + i, i % 32));
        metrics_test_support::seed(*first, instance_text, rows);
    }
    // Done while no store has the file open: the scope above has closed the first one, and the
    // next open comes after the pages are overwritten.
    metrics_test_support::damage(dir.file(), metrics_test_support::Damage::OverwrittenPages);
    auto store = dir.open();
    // Opening a damaged file still succeeds; the damage comes to light only in the check that
    // follows.
    ASSERT_TRUE(store);
    ward::rt::log::Capture log;
    bool exit_requested = false;
    RecordedDialogs dialogs;
    hostwarden::startup::check_metrics_store_at_startup({ &dialogs, [&] { exit_requested = true; }, dir.file(), store, 30 });
    EXPECT_TRUE(store->integrity_failed());
    EXPECT_TRUE(exit_requested);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_NE(dialogs.shown[0].find("the metrics database (metrics.db) failed its integrity check"), std::string::npos) << dialogs.shown[0];
    EXPECT_NE(dialogs.shown[0].find(dir.file().string()), std::string::npos) << "the advice names the file: " << dialogs.shown[0];
    // Looks for the step in the fields of all events, so the wording of the log line is left free.
    bool step_logged = false;
    for (auto const& event : log.events())
        step_logged = step_logged || event.field("step") == "metrics_quick_check";
    EXPECT_TRUE(step_logged);
    // A prune deletes rows and so writes to the file, which must not happen once the check has
    // failed.
    EXPECT_EQ(lines_saying(log, "pruned old metrics samples on startup"), 0u);
}

TEST(MetricsStartupCheck, store_failures_get_the_advice_of_their_kind)
{
    using hostwarden::error::StartupFailureKind;
    using ward::core::CoreError;
    // SQLite's codes 11 (corrupt) and 26 (not a database) speak about the file's content, so the
    // advice is to move or repair it. Code 5 (busy) and a plain I/O error say nothing about the
    // content, so the file may be undamaged. A newer format gets a kind of its own, because the
    // metrics can be rebuilt.
    EXPECT_EQ(hostwarden::startup::classify_store_failure(
                  CoreError::metrics("metrics db schema_version 2 is newer than this build supports (expected 1)")
                      .with_cause(ward::core::ErrorCause::NewerFormat)),
              StartupFailureKind::NewerRebuildable);
    EXPECT_EQ(hostwarden::startup::classify_store_failure(ward::core::db::sqlite_error_to_core(11, "database disk image is malformed")),
              StartupFailureKind::MoveOrRepair);
    EXPECT_EQ(hostwarden::startup::classify_store_failure(ward::core::db::sqlite_error_to_core(26, "file is not a database")),
              StartupFailureKind::MoveOrRepair);
    EXPECT_EQ(hostwarden::startup::classify_store_failure(ward::core::db::sqlite_error_to_core(5, "database is locked")),
              StartupFailureKind::MaybeUndamaged);
    EXPECT_EQ(hostwarden::startup::classify_store_failure(CoreError::io("disk went away", 5)), StartupFailureKind::MaybeUndamaged);
}

// The daily loop on a manual clock: a baseline at once, a prune a day later with the retention read then, a skip
// for a clock set back, a prune again on the next tick, and a skip for an unreadable app.json.
TEST(MetricsDailyPrune, each_tick_prunes_unless_the_clocks_disagree_or_the_settings_cannot_be_read)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    seed_ages(*store);
    auto const settings_path = dir.dir / "app.json";
    // Saves through the application's own merged save, so the loop reads a file of the real
    // format. The lambda has to return void, because ASSERT_TRUE leaves it with a bare return.
    auto write_retention = [&](std::uint32_t days) {
        hostwarden::appsettings::AppSettings settings;
        settings.metrics_retention_days = days;
        ASSERT_TRUE(hostwarden::appsettings::save_app_settings_merged(hostwarden::appsettings::AppSettingsStore { settings_path }, settings));
    };
    write_retention(365);
    // Declared before the runtime and the task scope, so it is destroyed after them and outlives
    // the tasks whose lines it records.
    ward::rt::log::Capture log;
    ward::rt::Runtime runtime { 1 };
    ward::rt::TaskScope loop { runtime.executor(), "metrics maintenance" };
    loop.spawn(hostwarden::startup::run_daily_metrics_prune(hostwarden::appsettings::AppSettingsStore { settings_path }, store, dir.clock),
               "daily metrics prune");
    auto prunes = [&] { return lines_saying(log, "pruned old metrics samples on the daily timer"); };
    // One waiter on the clock means the loop has gone to sleep until its next tick. Each advance
    // below waits for this first: time moved before the sleep begins would not count toward it,
    // and the loop would need a further day.
    auto waiting = [&] { return ward::testing::eventually([&] { return dir.clock.waiters() == 1; }); };

    ASSERT_TRUE(waiting());
    EXPECT_EQ(prunes(), 0u) << "the first tick only takes the baseline";
    write_retention(30); // Read at the tick, not when the loop started.
    dir.clock.advance(24h);
    ASSERT_TRUE(ward::testing::eventually([&] { return prunes() == 1; }));

    ASSERT_TRUE(waiting());
    // Only the wall clock goes back. After the 24-hour advance the monotonic clock shows 24 hours
    // and the wall clock 22, a skew of 7,200 s where a lag of 3,600 s is the most allowed.
    dir.clock.set_system_time(dir.clock.system_now() - 2h);
    dir.clock.advance(24h);
    auto const skew = "the wall clock and the monotonic clock disagree across this metrics prune tick; skipping this prune rather than "
                      "deleting history against a clock that moved";
    ASSERT_TRUE(ward::testing::eventually([&] { return lines_saying(log, skew) == 1; }));

    ASSERT_TRUE(waiting());
    // The daily loop takes 0 as one day. By the next tick the wall clock has moved 24 - 2 + 24 +
    // 24 = 70 hours in all, so the row seeded two days old is well past that limit and the prune
    // has something to remove.
    write_retention(0);
    dir.clock.advance(24h);
    ASSERT_TRUE(ward::testing::eventually([&] { return prunes() == 2; })) << "the tick after a skipped one measures from it";

    ASSERT_TRUE(waiting());
    // The temporary stream closes at the end of the statement, so the broken text is on disk
    // before the clock moves. Without a readable retention the tick is skipped; no default takes
    // its place.
    std::ofstream { settings_path, std::ios::trunc } << "{ not json";
    dir.clock.advance(24h);
    ASSERT_TRUE(ward::testing::eventually(
        [&] { return lines_saying(log, "could not read app.json for the daily metrics prune; skipping this run") == 1; }));
    EXPECT_EQ(prunes(), 2u);
    // A loop left waiting on the clock would hold its frame past the runtime.
    loop.cancel();
    EXPECT_TRUE(loop.wait_idle(ward::testing::eventually_budget));
    runtime.stop();
}

TEST(MetricsRetentionChange, a_changed_retention_prunes_at_once_and_a_prune_of_nothing_says_nothing)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    seed_ages(*store);
    ward::rt::Runtime runtime { 1 };
    // Blocks on the future until the coroutine has finished, so its log lines are captured before
    // the next call starts.
    auto prune = [&](std::uint32_t days) {
        boost::asio::co_spawn(runtime.executor(), hostwarden::startup::prune_metrics_after_retention_change(store, days), boost::asio::use_future).get();
    };
    ward::rt::log::Capture log;
    // The first call removes the rows 40 and 400 days old; the repeat finds none, so the count
    // stays at one.
    prune(30);
    prune(30);
    EXPECT_EQ(lines_saying(log, "pruned old metrics samples after retention change"), 1u);
    // The daily loop turns 0 into one day, but here the value is refused and logged as a failure.
    prune(0);
    EXPECT_EQ(lines_saying(log, "metrics prune failed after retention change"), 1u) << "a retention of 0 days is refused";
}

} // namespace metrics_maintenance_test

/*
 * Tests a process table that a background worker refreshes and several samplers share. A sample
 * that finds no usable table asks for a refresh; sample_tree then fails at once, while
 * sample_fresh_tree waits for the result. The fixture holds each refresh at a gate and supplies
 * its rows, and a manual clock sets the age of the table, so the tests decide when a table appears
 * and when it is stale. Memory and cpu are summed over a root process and its descendants.
 */
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <ward/proc/liveness/snapshot.h>
#include <ward/testing/eventually.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;

// The default cpu of 1 makes a summed cpu figure equal the number of rows counted.
ProcessRow row(std::uint32_t pid, std::optional<std::uint32_t> parent, std::uint64_t start, std::uint64_t memory, float cpu = 1)
{
    return ProcessRow { pid, parent, ProcessSample { start, memory, cpu } };
}

// A reader whose refreshes wait until the test lets them through.
struct GatedReader final : ProcessTableReader {
    // Shared between the test and the reader, which the snapshot creates through a factory and
    // owns itself.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        // A count rather than a flag: each permit lets exactly one refresh through, and permits
        // given early are kept until a refresh uses them.
        int allowed { 0 };
        std::vector<ProcessRow> rows;
    };
    std::shared_ptr<Gate> gate;
    std::vector<ProcessRow> refresh() override
    {
        std::unique_lock lock { gate->mutex };
        // The predicate is tested before sleeping, so a permit given before the reader arrives is
        // not missed.
        gate->changed.wait(lock, [&] { return gate->allowed > 0; });
        --gate->allowed;
        return gate->rows;
    }
};

struct SnapshotFixture : ::testing::Test {
    std::shared_ptr<GatedReader::Gate> gate = std::make_shared<GatedReader::Gate>();
    // Declared before the snapshot, which is given this clock and so must not outlive it.
    rt::ManualClock clock;
    std::unique_ptr<SharedSnapshot> snapshot = std::make_unique<SharedSnapshot>(
        [gate = gate] {
            auto reader = std::make_unique<GatedReader>();
            reader->gate = gate;
            return reader;
        },
        SharedSnapshot::ThreadStarter {}, clock);

    // Rows and permit change under one lock, so a refresh that gets through sees the rows meant
    // for it.
    void allow(std::vector<ProcessRow> rows)
    {
        {
            std::lock_guard lock { gate->mutex };
            gate->rows = std::move(rows);
            ++gate->allowed;
        }
        gate->changed.notify_all();
    }
    // Lets one refresh through and waits until its table is published. A sample has to ask for
    // that refresh beforehand, which is why tests call sample_tree first and drop the result.
    void publish(std::vector<ProcessRow> rows)
    {
        // The count is read before the permit is given. Read afterwards, it could already include
        // the new table, and the wait would be for one more that never comes.
        auto before = snapshot->publications();
        allow(std::move(rows));
        ASSERT_TRUE(snapshot->wait_for_publication(before, ward::testing::eventually_budget));
    }
    // Spare permits let a refresh still held at the gate finish before the snapshot is destroyed.
    void TearDown() override
    {
        allow({});
        allow({});
        snapshot.reset();
    }
};

TEST_F(SnapshotFixture, warming_up_then_a_tree_sum)
{
    TreeSampler sampler { .pid = 10, .expected_start = 100, .max_age = 10s };
    auto first = snapshot->sample_tree(sampler);
    ASSERT_FALSE(first);
    EXPECT_EQ(proc_error_text(first.error()), "sample error: the shared process snapshot is still warming up");
    publish({
        row(10, 1, 100, 1000),
        row(11, 10, 150, 200),
        row(12, 11, 160, 30),
        row(13, 10, 90, 5000), // Claims pid 10 as parent but started before it: a reissued parent id.
        row(20, 1, 100, 7),
    });
    auto usage = snapshot->sample_tree(sampler);
    ASSERT_TRUE(usage) << proc_error_text(usage.error());
    // 1000 + 200 + 30 = 1230 from pids 10, 11 and 12. Pid 13 is left out because its start 90 lies
    // before its supposed parent's 100, and pid 20 is not a descendant.
    EXPECT_EQ(usage->memory, 1230u);
    EXPECT_FLOAT_EQ(usage->cpu, 3);
}

TEST_F(SnapshotFixture, a_recycled_root_is_refused_and_an_absent_one_is_zero)
{
    (void)snapshot->sample_tree({ .pid = 10, .expected_start = {}, .max_age = 10s });
    publish({ row(10, 1, 555, 1000) });
    auto recycled = snapshot->sample_tree({ .pid = 10, .expected_start = 100, .max_age = 10s });
    ASSERT_FALSE(recycled);
    EXPECT_EQ(recycled.error().detail, "pid 10 was recycled: it now belongs to a process started at 555, not the server started at 100");
    EXPECT_TRUE(snapshot->sample_tree({ .pid = 10, .expected_start = {}, .max_age = 10s })) << "without an expected start nothing is checked";
    // A root missing from the table counts as a process using nothing, even with an expected
    // start; only a different process under the same pid is an error.
    auto absent = snapshot->sample_tree({ .pid = 99, .expected_start = 1, .max_age = 10s });
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->memory, 0u);
    EXPECT_EQ(absent->cpu, 0);
}

TEST_F(SnapshotFixture, a_stale_snapshot_fails_while_its_refresh_runs)
{
    (void)snapshot->sample_tree({ .pid = 1, .expected_start = {}, .max_age = 10s });
    publish({ row(1, {}, 1, 1) });
    EXPECT_TRUE(snapshot->sample_tree({ .pid = 1, .expected_start = {}, .max_age = 1s })) << "a snapshot of this instant is fresh";
    // The age is now exactly max_age, which already counts as stale: a table is fresh only while
    // it is younger than the limit.
    clock.advance(1s);
    auto stale = snapshot->sample_tree({ .pid = 1, .expected_start = {}, .max_age = 1s });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().detail, "the shared process snapshot is stale and its refresh is still in progress");
    // The failed sample above has asked for this refresh, so a permit is all that is missing.
    publish({ row(1, {}, 1, 1) });
    EXPECT_TRUE(snapshot->sample_tree({ .pid = 1, .expected_start = {}, .max_age = 1s })) << "the refresh it asked for is dated now";
}

TEST_F(SnapshotFixture, a_server_sample_waits_for_the_refresh_it_asked_for_and_sums_the_fresh_table)
{
    TreeSampler const sampler { .pid = 1, .expected_start = {}, .max_age = 1s };
    (void)snapshot->sample_tree(sampler);
    publish({ row(1, {}, 1, 100) });
    clock.advance(1s); // One sample interval later the table is stale.
    // Runs on a thread of its own because the call blocks until the test opens the gate further
    // down.
    auto sample = std::async(std::launch::async, [&] { return snapshot->sample_fresh_tree(sampler, 60s); });
    // These 50 ms are real time; the manual clock stands still, so the table does not age
    // meanwhile.
    EXPECT_EQ(sample.wait_for(50ms), std::future_status::timeout) << "it waits for the refresh";
    allow({ row(1, {}, 1, 700) });
    auto usage = sample.get();
    ASSERT_TRUE(usage) << proc_error_text(usage.error());
    EXPECT_EQ(usage->memory, 700u) << "the figure of this interval, not the stale one";
    // No permit is left at this point, so a sample that asked for another refresh would be held at
    // the gate.
    auto again = snapshot->sample_fresh_tree(sampler, 60s);
    ASSERT_TRUE(again) << "a fresh table is read without a refresh";
    EXPECT_EQ(again->memory, 700u);
}

TEST_F(SnapshotFixture, the_next_intervals_sample_reads_a_table_of_its_own_moment_and_samples_of_one_instant_share_one)
{
    // An actor's sample comes one interval after the previous one began, and that one's table was dated when its
    // refresh ended: slightly less than an interval old. It must not stand for the new moment.
    TreeSampler const sampler { .pid = 1, .expected_start = {}, .max_age = 30s };
    auto first = std::async(std::launch::async, [&] { return snapshot->sample_fresh_tree(sampler, 60s); });
    allow({ row(1, {}, 1, 100) });
    ASSERT_TRUE(first.get());
    // The table is now 29.99 s old and thus still below max_age of 30 s. An age check against
    // max_age alone would accept it and return 100 again.
    clock.advance(30s - 10ms);
    auto next = std::async(std::launch::async, [&] { return snapshot->sample_fresh_tree(sampler, 60s); });
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "it waits for a refresh of its own";
    allow({ row(1, {}, 1, 900) });
    auto usage = next.get();
    ASSERT_TRUE(usage) << proc_error_text(usage.error());
    EXPECT_EQ(usage->memory, 900u) << "the size the server has now, not the one of the interval before";

    // Half the window is close enough to share the table. The gate has no permit left, so success
    // shows that no refresh was needed.
    clock.advance(sample_share_window / 2);
    auto other_server = snapshot->sample_fresh_tree({ .pid = 1, .expected_start = {}, .max_age = 30s }, 60s);
    ASSERT_TRUE(other_server) << "a sample of about the same instant shares the table without a refresh";
    EXPECT_EQ(other_server->memory, 900u);
}

// Following the cycle without remembering visited pids would not end, or would count 1 and 2
// repeatedly. The sum of max - 1 and 5 would wrap round to 3, so it has to stop at max, and adding
// 9 leaves it there.
TEST(Snapshot, trees_count_each_process_once_and_saturate)
{
    auto max = std::numeric_limits<std::uint64_t>::max();
    auto built = build_snapshot({ row(1, 2, 1, max - 1), row(2, 1, 1, 5), row(3, 1, 2, 9) });
    // 1 and 2 name each other as parents (same start): a cycle.
    SharedSnapshot shared { [&] {
        struct Fixed final : ProcessTableReader {
            std::vector<ProcessRow> rows;
            std::vector<ProcessRow> refresh() override { return rows; }
        };
        auto reader = std::make_unique<Fixed>();
        reader->rows = { row(1, 2, 1, max - 1), row(2, 1, 1, 5), row(3, 1, 2, 9) };
        return reader;
    } };
    (void)shared.sample_tree({ .pid = 1, .expected_start = {}, .max_age = 10s });
    // Counting starts at 0, so this returns with the first table; the sample before it only set
    // the refresh going.
    ASSERT_TRUE(shared.wait_for_publication(0, ward::testing::eventually_budget));
    auto usage = shared.sample_tree({ .pid = 1, .expected_start = {}, .max_age = 10s });
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->memory, max);
    // Three rows at cpu 1 each: the total of 3 shows what the saturated memory figure cannot, that
    // no process was counted twice.
    EXPECT_FLOAT_EQ(usage->cpu, 3);
    // Pids 2 and 3 both name 1 as parent. The index keeps the link that closes the cycle, so it is
    // the summing that must guard against it.
    EXPECT_EQ(built.children.at(1).size(), 2u);
}

TEST(Snapshot, a_worker_that_cannot_start_fails_every_sample)
{
    // Counts the attempts to start the worker. The second sample must fail with the same message
    // from the remembered failure, without a new attempt.
    int starts = 0;
    SharedSnapshot shared { [] { return make_proc_table_reader(); },
        [&](std::function<void()>) {
            ++starts;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        } };
    for (int i = 0; i < 2; ++i) {
        auto sample = shared.sample_tree({ .pid = 1, .expected_start = {}, .max_age = 10s });
        ASSERT_FALSE(sample);
        EXPECT_TRUE(sample.error().detail.starts_with("the process snapshot worker could not start: ")) << sample.error().detail;
    }
    EXPECT_EQ(starts, 1) << "no further refresh is attempted";
}

TEST(Snapshot, sample_intervals_are_capped_at_thirty_seconds)
{
    EXPECT_EQ(clamp_sample_interval(45s), 30s);
    EXPECT_EQ(clamp_sample_interval(10s), 10s);
}

TEST(Snapshot, the_proc_reader_sees_this_process)
{
    auto reader = make_proc_table_reader();
    auto rows = reader->refresh();
    auto self = std::find_if(rows.begin(), rows.end(), [](auto const& r) { return r.pid == static_cast<std::uint32_t>(::getpid()); });
    // Asserted because the lines below dereference the iterator.
    ASSERT_NE(self, rows.end());
    EXPECT_GT(self->sample.memory, 0u);
    EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
}

} // namespace
} // namespace ward::proc

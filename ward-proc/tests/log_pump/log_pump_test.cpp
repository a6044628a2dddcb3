#include "log_pump/line_hand_over.h"
#include "log_pump/sink_writer.h"
#include "support/faulty_log_files.h"
#include <ward/testing/files.h>
#include <ward/testing/small_tmpfs.h>
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>

#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;
using testing::FaultyLogFiles;
using ward::testing::read_text;
using ward::testing::TempDir;

std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in { text };
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

struct Pipe {
    rt::UniqueFd read, write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    /// Bytes written and not read yet.
    int unread() const
    {
        int n = 0;
        EXPECT_EQ(::ioctl(write.get(), FIONREAD, &n), 0);
        return n;
    }
    void put(std::string_view text)
    {
        while (!text.empty()) {
            auto n = ::write(write.get(), text.data(), text.size());
            ASSERT_GT(n, 0);
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

// A budget small enough that a test fills it quickly; a lone pump may hold all of it.
constexpr PumpBudgetSettings test_budget { .total = std::size_t { 16 } << 20, .floor = std::size_t { 4 } << 20 };
constexpr std::size_t slack = test_budget.total;

// One server's pump over two test pipes.
struct PumpRun {
    Pipe out, err;
    std::shared_ptr<rt::LatestSender<bool>> ended = std::make_shared<rt::LatestSender<bool>>(false);
    OutputBroadcast broadcast = std::make_shared<rt::BroadcastSender<LogLine>>(output_broadcast_capacity);
    std::optional<LogPumps> pumps { std::in_place, std::make_shared<PumpBudget>(test_budget) };

    void start(ServerLogSink sink, PumpTiming timing = {})
    {
        pumps->start(std::move(out.read), std::move(err.read), broadcast, std::move(sink), ended, timing);
    }
    bool wait_for_end(std::chrono::milliseconds budget = ward::testing::eventually_budget)
    {
        auto receiver = ended->subscribe();
        return ward::testing::eventually([&] { return receiver.current(); }, budget);
    }
};

TEST(LogPumps, every_line_reaches_the_log_and_the_subscribers_in_order)
{
    TempDir dir { "pump-order" };
    auto sink = ServerLogSink::open(dir.path, {});
    ASSERT_TRUE(sink);
    PumpRun run;
    auto subscriber = run.broadcast->subscribe();
    run.start(std::move(*sink));
    std::vector<std::string> out_lines, err_lines;
    for (int i = 0; i < 100; ++i) {
        out_lines.push_back("out " + std::to_string(i));
        err_lines.push_back("err " + std::to_string(i));
        run.out.put(out_lines.back() + "\n");
        run.err.put(err_lines.back() + (i % 2 ? "\r\n" : "\n"));
    }
    run.out.put("out unterminated");
    out_lines.push_back("out unterminated");
    run.out.write.reset();
    run.err.write.reset();
    ASSERT_TRUE(run.wait_for_end());

    // The streams interleave as they were read; within a stream the order is kept.
    auto of_stream = [](std::vector<std::string> const& lines, char first) {
        std::vector<std::string> kept;
        for (auto const& line : lines)
            if (line.front() == first)
                kept.push_back(line);
        return kept;
    };
    auto logged = split_lines(read_text(dir.path / "server.log"));
    EXPECT_EQ(logged.size(), out_lines.size() + err_lines.size());
    EXPECT_EQ(of_stream(logged, 'o'), out_lines);
    EXPECT_EQ(of_stream(logged, 'e'), err_lines);
    std::vector<std::string> published;
    while (auto item = subscriber.try_recv()) {
        if (std::holds_alternative<rt::BroadcastClosed>(*item))
            break;
        ASSERT_TRUE(std::holds_alternative<LogLine>(*item)) << "201 lines fit the broadcast ring without a lag";
        published.push_back(std::get<LogLine>(*item).text);
    }
    EXPECT_EQ(published, logged) << "subscribers see what the log holds, in the same order";
}

std::string numbered_lines(std::size_t lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
        text += "numbered line " + std::to_string(i) + "\n";
    return text;
}

/// Checks that the log holds the numbered lines in order, each missing stretch replaced by a gap notice that counts
/// exactly it, and that every line is accounted for; answers the number of notices.
int check_numbered_log(std::filesystem::path const& log, std::size_t lines)
{
    std::uint64_t next = 0;
    int notices = 0;
    for (auto const& line : split_lines(read_text(log))) {
        if (line.starts_with("[ward-proc] dropped ")) {
            EXPECT_TRUE(line.find(" stdout line(s)") != std::string::npos) << line;
            next += line_weight(line);
            ++notices;
            continue;
        }
        EXPECT_EQ(line, "numbered line " + std::to_string(next)) << "after " << notices << " notice(s)";
        if (line != "numbered line " + std::to_string(next))
            return notices;
        ++next;
    }
    EXPECT_EQ(next, lines) << "every line is in the log or counted in a gap notice";
    return notices;
}

TEST(LogPumps, a_writer_stalled_while_the_child_prints_loses_nothing_within_the_slack_and_notes_the_gaps_beyond_it)
{
    struct Case {
        char const* what;
        std::size_t lines;
        bool gaps;
    };
    // A numbered line is about 22 bytes of text and 4 of offset.
    Case const cases[] = {
        { "a quarter of the slack", slack / 4 / 26, false },
        { "twice the slack", 2 * slack / 22, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir { "pump-slack" };
        auto files = std::make_shared<FaultyLogFiles>();
        files->stall_writes = true; // The writer blocks in its first write until released.
        auto sink = ServerLogSink::open(dir.path, { .size_cap = 1 << 30, .keep = 2 }, files);
        ASSERT_TRUE(sink);
        PumpRun run;
        rt::log::Capture capture;
        run.start(std::move(*sink));
        run.out.put(numbered_lines(c.lines));
        // Everything was read while the writer was still held: the pipe is empty before it is let go.
        ward::testing::eventually([&] { return run.out.unread() == 0; });
        ASSERT_EQ(run.out.unread(), 0);
        files->release_stall();
        run.out.write.reset();
        run.err.write.reset();
        ASSERT_TRUE(run.wait_for_end());
        int const notices = check_numbered_log(dir.path / "server.log", c.lines);
        if (c.gaps) {
            EXPECT_GE(notices, 1);
        } else {
            EXPECT_EQ(notices, 0);
            EXPECT_TRUE(capture.events_for("ward_proc::log_pump").empty()) << "nothing was dropped";
        }
    }
}

TEST(LogPumps, a_stalled_disk_drops_stretches_and_notes_each_gap_where_it_is)
{
    // About 22 bytes a line: twice what the pump holds in flight, in text alone.
    constexpr int lines = static_cast<int>(2 * slack / 22);
    TempDir dir { "pump-gaps" };
    auto files = std::make_shared<FaultyLogFiles>();
    files->stall_writes = true;
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 1 << 30, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    PumpRun run;
    rt::log::Capture capture;
    // The warnings' period outlasts any run, however slow the machine: the count below does not lean on the clock.
    run.start(std::move(*sink), PumpTiming { .drop_warning_period = std::chrono::hours(24) });
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "numbered line " + std::to_string(i) + "\n";
    run.out.put(text); // Never blocks for long: the reader keeps reading while the disk stalls.
    run.out.write.reset();
    run.err.write.reset();
    EXPECT_FALSE(run.wait_for_end(50ms));
    files->release_stall();
    ASSERT_TRUE(run.wait_for_end());

    // Every gap notice stands where its lines are missing and counts exactly them.
    std::uint64_t next = 0;
    int notices = 0;
    for (auto const& line : split_lines(read_text(dir.path / "server.log"))) {
        if (line.starts_with("[ward-proc] dropped ")) {
            EXPECT_TRUE(line.find(" stdout line(s)") != std::string::npos) << line;
            next += line_weight(line);
            ++notices;
            continue;
        }
        ASSERT_EQ(line, "numbered line " + std::to_string(next)) << "after " << notices << " notice(s)";
        ++next;
    }
    EXPECT_EQ(next, static_cast<std::uint64_t>(lines)) << "every line is in the log or counted in a gap notice";
    EXPECT_GE(notices, 1);
    // The first stretch is warned of at once; the later ones, within the warning period, are summed up once.
    auto const warnings = capture.events_for("ward_proc::log_pump");
    ASSERT_EQ(warnings.size(), notices > 1 ? 2u : 1u);
    EXPECT_EQ(warnings[0].field("stream"), "stdout");
    if (notices > 1) {
        EXPECT_EQ(warnings[1].message, "server log sink kept dropping lines after its last warning; each gap is noted in server.log");
        EXPECT_EQ(warnings[1].field("episodes"), std::to_string(notices - 1));
    }
}

// A line of a quiet stream, held back while the writer was behind, reaches the log while the other stream keeps
// printing: it does not wait for its own stream's next output or end.
TEST(LogPumps, a_quiet_stream_line_held_back_is_written_while_the_other_stream_keeps_printing)
{
    TempDir dir { "pump-quiet" };
    auto files = std::make_shared<FaultyLogFiles>();
    files->stall_writes = true;
    files->watch_for = "quiet line\n";
    auto sink = ServerLogSink::open(dir.path, {}, files);
    ASSERT_TRUE(sink);
    PumpRun run;
    run.start(std::move(*sink));
    // The writer blocks in its first write; a second chunk of standard output waits in the hand-over.
    run.out.put(numbered_lines(30'000));
    ASSERT_TRUE(ward::testing::eventually([&] { return run.out.unread() == 0; }));
    run.err.put("quiet line\n");
    ASSERT_TRUE(ward::testing::eventually([&] { return run.err.unread() == 0; }));

    // Standard output never falls silent from here on: it prints as fast as the pump reads.
    std::atomic<bool> printing { true };
    std::thread printer { [&] {
        std::string const block = numbered_lines(2'000);
        while (printing.load())
            run.out.put(block);
    } };
    files->release_stall();
    bool const written = ward::testing::eventually([&] { return files->watched_written.load(); });
    printing = false;
    printer.join();
    EXPECT_TRUE(written);
    run.out.write.reset();
    run.err.write.reset();
    ASSERT_TRUE(run.wait_for_end());
}

TEST(LogPumps, destroying_them_ends_a_pump_whose_pipes_stay_open)
{
    TempDir dir { "pump-stop" };
    auto sink = ServerLogSink::open(dir.path, {});
    ASSERT_TRUE(sink);
    PumpRun run;
    run.start(std::move(*sink));
    run.out.put("complete\npartial");
    // The server may outlive the backend: its pipes stay open, and the pump still ends with what was printed.
    run.pumps.reset();
    EXPECT_TRUE(run.ended->subscribe().current());
    EXPECT_EQ(read_text(dir.path / "server.log"), "complete\npartial\n");
}

TEST(LogPumps, an_idle_pump_flushes_on_its_tick)
{
    TempDir dir { "pump-tick" };
    auto sink = ServerLogSink::open(dir.path, {});
    ASSERT_TRUE(sink);
    PumpRun run;
    run.start(std::move(*sink), PumpTiming { .flush_period = 20ms });
    run.out.put("buffered\n");
    std::string text;
    ward::testing::eventually([&] { return !(text = read_text(dir.path / "server.log")).empty(); });
    EXPECT_EQ(text, "buffered\n");
    EXPECT_FALSE(run.ended->subscribe().current()) << "the pipes are still open";
}

LineChunk chunk_of(std::vector<std::string> const& lines)
{
    LineChunk chunk;
    for (auto const& line : lines)
        chunk.add(line);
    return chunk;
}

/// A sink of a 100-byte cap holding the line "before", whose rotations and reopens fail once `lose` is called.
struct LosableSink {
    TempDir dir;
    std::shared_ptr<FaultyLogFiles> files = std::make_shared<FaultyLogFiles>();
    std::optional<ServerLogSink> sink;

    explicit LosableSink(std::string const& name) : dir { name }
    {
        auto opened = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 2 }, files);
        if (opened && opened->append_line("before"))
            sink.emplace(std::move(*opened));
    }
    // A lost file makes every append fail until a reopen succeeds; a line past the cap forces the rotation.
    void lose(bool lost = true)
    {
        files->fail_rename = lost;
        files->fail_open = lost;
    }
};

TEST(SinkWriter, lines_lost_to_a_failing_sink_are_noted_before_the_next_line)
{
    LosableSink lost { "writer-sinkfail" };
    ASSERT_TRUE(lost.sink);
    auto& dir = lost.dir;
    SinkWriter writer { *lost.sink };
    lost.lose();
    writer.write(chunk_of({ std::string(200, 'x'), "lost 0", "lost 1" }));
    auto with_notice = chunk_of({ "lost 2" });
    with_notice.add_gap_notice(3, "stdout");
    writer.write(with_notice);
    EXPECT_EQ(writer.failed_sink_lines(), 1u + 2u + 1u + 3u);
    lost.lose(false);
    writer.write(chunk_of({ "recovered" }));
    writer.finish();
    EXPECT_EQ(split_lines(read_text(dir.path / "server.log")),
        (std::vector<std::string> { "[ward-proc] could not confirm 7 source line(s) reached disk before the sink recovered", "recovered" }));
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "before\n");
}

// Steady console output onto a full disk fails every flush: hostwarden.log gets one warning when the log fails
// and one when it recovers. What the sink's buffer holds reaches server.log once there is room; what it could not
// hold is one notice at its gap, with the true count.
TEST(LogPumps, a_full_disk_keeps_what_the_buffer_holds_and_notes_each_gap_once_with_its_count)
{
    struct Case {
        std::string_view name;
        int lines; // Of 100 bytes each, half before the disk is seen full and half while it stays full.
        bool gaps;
    };
    std::vector<Case> const cases {
        { "within the buffer", static_cast<int>(ServerLogSink::buffer_ceiling / 100 * 3 / 4), false },
        { "past the buffer many times over", 20000, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ward::testing::SmallTmpfs disk { std::size_t { 4 } << 20 };
        if (!disk.mounted())
            GTEST_SKIP() << disk.why_not();
        auto files = std::make_shared<FaultyLogFiles>();
        auto sink = ServerLogSink::open(disk.path(), {}, files);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(disk.fill());
        rt::log::Capture capture;
        PumpRun run;
        run.start(std::move(*sink), PumpTiming { .flush_period = 5ms });
        auto numbered = [](int i) {
            auto text = "numbered line " + std::to_string(i) + " ";
            return text + std::string(99 - text.size(), 'x');
        };
        for (int i = 0; i < c.lines / 2; ++i)
            run.out.put(numbered(i) + "\n");
        ASSERT_TRUE(ward::testing::eventually([&] { return files->refused_writes >= 50; })) << "flushes keep failing";
        for (int i = c.lines / 2; i < c.lines; ++i)
            run.out.put(numbered(i) + "\n");
        disk.make_room(std::size_t { 4 } << 20);
        run.out.put(numbered(c.lines) + "\n");
        ASSERT_TRUE(capture.wait_for_mention("server log sink recovered", ward::testing::eventually_budget));
        run.out.write.reset();
        run.err.write.reset();
        ASSERT_TRUE(run.wait_for_end());

        std::vector<std::string> warnings;
        for (auto const& event : capture.events_for("ward_proc::log_pump"))
            warnings.push_back(event.message);
        ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
        EXPECT_TRUE(warnings[0] == "failed to append a line to the server log; retaining its gap count" || warnings[0] == "failed to flush the server log")
            << warnings[0];
        EXPECT_EQ(warnings[1], "server log sink recovered; the lines it could not take are noted in server.log");
        int next = 0;
        int notices = 0;
        bool after_notice = false;
        std::string_view const unconfirmed = "[ward-proc] could not confirm ";
        for (auto const& text : split_lines(read_text(disk / "server.log"))) {
            if (text.starts_with(unconfirmed)) {
                ASSERT_FALSE(after_notice) << "one notice for each gap: " << text;
                ASSERT_EQ(text, unconfirmed_notice(std::stoull(text.substr(unconfirmed.size()))));
                next += std::stoi(text.substr(unconfirmed.size()));
                ++notices;
                after_notice = true;
                continue;
            }
            ASSERT_EQ(text, numbered(next)) << "after " << notices << " notice(s)";
            ++next;
            after_notice = false;
        }
        EXPECT_EQ(next, c.lines + 1) << "every line is in the log or counted in the notice at its gap";
        EXPECT_FALSE(after_notice) << "the last line follows the notices";
        if (c.gaps)
            EXPECT_GE(notices, 1);
        else
            EXPECT_EQ(notices, 0) << "the buffer held every line until the disk had room";
    }
}

// A failing sink is warned of once, then with a count at most once a period (here: at every failure), and once
// when a flush reaches the file again.
TEST(SinkWriter, a_failing_sink_warns_when_it_fails_sums_up_now_and_then_and_warns_when_it_recovers)
{
    TempDir dir { "writer-warnings" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, {}, files);
    ASSERT_TRUE(sink);
    rt::log::Capture capture;
    SinkWriter writer { *sink, 0ms };
    writer.write(chunk_of({ "buffered" }));
    files->fail_write = true;
    for (int tick = 0; tick < 3; ++tick)
        writer.flush();
    files->fail_write = false;
    writer.flush();
    writer.write(chunk_of({ "after" }));
    writer.flush();
    auto const events = capture.events_for("ward_proc::log_pump");
    std::vector<std::string> messages;
    for (auto const& event : events)
        messages.push_back(event.message);
    EXPECT_EQ(messages, (std::vector<std::string> {
                            "failed to flush the server log",
                            "server log sink is still failing; its lines are counted and noted in server.log when it recovers",
                            "server log sink is still failing; its lines are counted and noted in server.log when it recovers",
                            "server log sink recovered; the lines it could not take are noted in server.log",
                        }));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].field("failures_since_last_warning"), "1");
    EXPECT_EQ(events[3].field("failures"), "3");
    EXPECT_EQ(read_text(dir.path / "server.log"), "buffered\nafter\n");
}

// Only the pump's own notices carry a count: a server line with the same words is one line, on the whole-chunk
// path and on the line-by-line path alike.
TEST(SinkWriter, a_server_line_that_reads_like_a_gap_notice_stands_for_one_line)
{
    LosableSink lost { "writer-lookalike" };
    ASSERT_TRUE(lost.sink);
    SinkWriter writer { *lost.sink };
    // The long line forces a rotation that fails, and the sink stays lost.
    lost.lose();
    auto const lookalike = gap_notice(1000, "stdout");
    writer.write(chunk_of({ std::string(200, 'x'), lookalike }));
    EXPECT_EQ(writer.failed_sink_lines(), 2u);
    writer.write(chunk_of({ lookalike }));
    EXPECT_EQ(writer.failed_sink_lines(), 3u);
}

TEST(SinkWriter, a_chunk_that_crosses_the_cap_rotates_between_its_lines)
{
    TempDir dir { "writer-rotate" };
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 10, .keep = 2 });
    ASSERT_TRUE(sink);
    SinkWriter writer { *sink };
    writer.write(chunk_of({ "aaaa", "bbbb", "cccc" }));
    writer.finish();
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "aaaa\nbbbb\n");
    EXPECT_EQ(read_text(dir.path / "server.log"), "cccc\n");
}

// Wherever the cap falls within a chunk that holds a gap notice, the generations read in order give back every
// line and the notice where it stood, and the notice keeps its count.
TEST(SinkWriter, a_gap_notice_keeps_its_place_and_count_wherever_a_rotation_falls)
{
    auto chunk = chunk_of({ "line 0", "line 1" });
    chunk.add_gap_notice(5, "stdout");
    chunk.add("line 7");
    std::vector<std::string> const all { "line 0", "line 1", gap_notice(5, "stdout"), "line 7" };
    // The cap in bytes (lines of 7 bytes, the notice 70): a rotation before every line, before the notice, just
    // before and just after it, and none.
    for (std::uint64_t cap : { 7u, 14u, 83u, 84u, 200u }) {
        SCOPED_TRACE(cap);
        TempDir dir { "writer-notice-rotate" };
        auto sink = ServerLogSink::open(dir.path, { .size_cap = cap, .keep = 10 });
        ASSERT_TRUE(sink);
        SinkWriter writer { *sink };
        writer.write(chunk);
        writer.finish();
        std::vector<std::string> logged;
        for (int n = 10; n >= 0; --n) {
            auto file = dir.path / (n == 0 ? std::string { "server.log" } : "server." + std::to_string(n) + ".log");
            if (std::filesystem::exists(file))
                for (auto& line : split_lines(read_text(file)))
                    logged.push_back(std::move(line));
        }
        EXPECT_EQ(logged, all);
        EXPECT_EQ(writer.failed_sink_lines(), 0u);
    }
}

} // namespace
} // namespace ward::proc

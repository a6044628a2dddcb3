/*
 * Drives ServerLogSink against real temporary folders and compares the files it leaves behind. A
 * test usually seeds the folder, opens the sink, appends until a size limit is passed, then
 * flushes and reads server.log and its numbered generations. The flush has to come before the
 * current log is read, because appended lines may still sit in the sink's buffer. Failures come
 * from a FaultyLogFiles object shared with the sink; its switches are set after open, so that
 * opening itself succeeds.
 */
#include "support/faulty_log_files.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <ward/proc/log_pump/server_log_sink.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

using testing::FaultyLogFiles;
using ward::testing::read_text;
using ward::testing::TempDir;
using ward::testing::write_text;

// Carries no newline. append_line adds one, so line_of(99) costs 100 bytes of the cap, which is
// why the sizes used below end in 9.
std::string line_of(std::size_t bytes, char fill = 'x') { return std::string(bytes, fill); }

// The cap is checked before the line is written: 940 + 100 = 1040 passes 1000, so the old file
// moves to server.1.log with its content unsplit and the new line starts an empty one.
TEST(ServerLogSink, a_line_that_would_pass_the_cap_goes_into_a_fresh_file)
{
    TempDir dir { "sink-rotate" };
    write_text(dir.path / "server.log", line_of(939) + "\n"); // 60 bytes short of 1000.
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 1000, .keep = 10 });
    ASSERT_TRUE(sink);
    // The count starts from the length of the file found on disk. If it started at zero, a
    // restarted program would let an old log grow past its cap.
    EXPECT_EQ(sink->size(), 940u);
    ASSERT_TRUE(sink->append_line(line_of(99, 'n')));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), line_of(99, 'n') + "\n");
    EXPECT_EQ(read_text(dir.path / "server.1.log"), line_of(939) + "\n");
}

// One append rotates, since 8 + 10 = 18 passes the cap of 10. Each generation moves up by one and
// the tenth is dropped, while the missing fourth must neither stop the shift nor be filled in.
TEST(ServerLogSink, rotation_keeps_ten_generations_and_skips_gaps)
{
    TempDir dir { "sink-generations" };
    for (int n = 1; n <= 10; ++n)
        if (n != 4)
            write_text(dir.path / ("server." + std::to_string(n) + ".log"), "gen " + std::to_string(n) + "\n");
    write_text(dir.path / "server.log", "current\n");
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 10, .keep = 10 });
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line("next line"));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), "next line\n");
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "current\n");
    EXPECT_EQ(read_text(dir.path / "server.2.log"), "gen 1\n");
    EXPECT_EQ(read_text(dir.path / "server.4.log"), "gen 3\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.5.log")) << "the gap moves up with its neighbours";
    EXPECT_EQ(read_text(dir.path / "server.10.log"), "gen 9\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.11.log"));
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path))
        files += entry.is_regular_file();
    // The current log plus generations 1 to 10 without 5 makes ten files, so no temporary or
    // eleventh file was left behind.
    EXPECT_EQ(files, 10);
}

// An empty log takes a line of any length, because rotating first would only produce an empty
// generation and the line still would not fit. With 501 bytes in the file, the next 6 bytes pass
// the cap and rotate it.
TEST(ServerLogSink, a_first_line_longer_than_the_cap_is_written_whole_and_the_next_rotates)
{
    TempDir dir { "sink-long" };
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 3 });
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line(line_of(500)));
    ASSERT_TRUE(sink->append_line("short"));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.1.log"), line_of(500) + "\n");
    EXPECT_EQ(read_text(dir.path / "server.log"), "short\n");
}

// With no generations to keep, a rotation discards the old content instead of renaming it. The
// first line is 11 bytes, already past the cap of 10, but it goes into an empty log, so only the
// second one rotates.
TEST(ServerLogSink, keep_zero_deletes_the_log_at_each_rotation)
{
    TempDir dir { "sink-keep0" };
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 10, .keep = 0 });
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line("first line"));
    ASSERT_TRUE(sink->append_line("second line"));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), "second line\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.1.log"));
}

// A failed rotation doubles the threshold, so a broken disk is not asked to rename again at each
// line. Here 60 + 60 = 120 passes 100 and fails, the threshold becomes 200, and the third line
// ends at 180 without another attempt.
TEST(ServerLogSink, a_failed_rename_appends_past_the_cap_until_twice_the_cap)
{
    TempDir dir { "sink-overshoot" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line(line_of(59)));
    files->fail_rename = true;
    rt::log::Capture capture;
    ASSERT_TRUE(sink->append_line(line_of(59, 'b'))); // 120 > 100: rotation fails, the line is kept.
    EXPECT_TRUE(capture.mentions("log rotation failed; appending past the size cap so the log survives the failure"));
    EXPECT_EQ(sink->rotate_at(), 200u);
    ASSERT_TRUE(sink->append_line(line_of(59, 'c'))); // 180: below twice the cap, no attempt.
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), line_of(59) + "\n" + line_of(59, 'b') + "\n" + line_of(59, 'c') + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.1.log"));
}

// Past twice the cap, bounding the disk use wins over keeping the text. The rename is tried once
// more, and when it fails the log is cut to a notice naming the 210 lost bytes, followed by the
// new line.
TEST(ServerLogSink, a_rotation_failing_at_the_ceiling_truncates_with_a_notice)
{
    TempDir dir { "sink-ceiling" };
    auto files = std::make_shared<FaultyLogFiles>();
    write_text(dir.path / "server.log", line_of(209) + "\n"); // 210 >= twice the cap.
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    files->fail_rename = true;
    rt::log::Capture capture;
    ASSERT_TRUE(sink->append_line("after"));
    ASSERT_TRUE(sink->flush());
    EXPECT_TRUE(capture.mentions("log rotation still failing at the overshoot ceiling; truncating the current log"));
    EXPECT_EQ(read_text(dir.path / "server.log"), "[ward-proc] server.log rotation kept failing; discarded 210 bytes\nafter\n");
    // After the truncation the file is small again, so the threshold returns from the doubled
    // value to the plain cap.
    EXPECT_EQ(sink->rotate_at(), 100u);
}

// Buffered lines must reach the old file before it is renamed, or they would end up in the wrong
// generation. When that flush fails at 80 + 40 = 120 bytes, the rotation is given up and both
// lines stay in the buffer, in order, for a later flush.
TEST(ServerLogSink, a_failed_flush_before_rotation_keeps_the_buffer_and_appends)
{
    TempDir dir { "sink-flushfail" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line(line_of(79)));
    files->fail_write = true;
    rt::log::Capture capture;
    ASSERT_TRUE(sink->append_line(line_of(39, 'b')));
    EXPECT_TRUE(capture.mentions("log flush before rotation failed; retaining buffered evidence and appending"));
    files->fail_write = false;
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), line_of(79) + "\n" + line_of(39, 'b') + "\n");
}

// Both the rename and the reopening fail here, which leaves the sink without a file. Appends then
// report an error rather than accept lines they cannot store, and each new append is also the
// retry.
TEST(ServerLogSink, a_lost_file_fails_appends_until_a_reopen_succeeds)
{
    TempDir dir { "sink-lost" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 100, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append_line(line_of(79)));
    files->fail_rename = true;
    files->fail_open = true;
    auto failed = sink->append_line(line_of(39, 'b'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(proc_error_text(failed.error()), "io error: server log handle missing after rotation");
    EXPECT_FALSE(sink->has_file());
    EXPECT_FALSE(sink->append_line("still lost"));
    files->fail_rename = false;
    files->fail_open = false;
    ASSERT_TRUE(sink->append_line("recovered"));
    ASSERT_TRUE(sink->flush());
    // The refused lines are absent: a line whose append failed is not kept for later, so the
    // caller has to account for it.
    EXPECT_EQ(read_text(dir.path / "server.log"), "recovered\n");
    EXPECT_EQ(read_text(dir.path / "server.1.log"), line_of(79) + "\n");
}

// Four generations and the current log, each naming itself.
void write_generations(std::filesystem::path const& dir)
{
    // The callers open the sink with keep at 4, so generation 4 is the oldest one allowed and the
    // next rotation deletes it.
    for (int n = 1; n <= 4; ++n)
        write_text(dir / ("server." + std::to_string(n) + ".log"), "gen " + std::to_string(n) + "\n");
    write_text(dir / "server.log", "current\n");
}

// The renames succeed and only opening the new server.log fails. The sink has to remember that the
// shift is done, so that later appends retry just the opening.
TEST(ServerLogSink, a_failing_reopen_after_rotation_is_retried_without_shifting_the_generations_again)
{
    TempDir dir { "sink-reopen" };
    write_generations(dir.path);
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 10, .keep = 4 }, files);
    ASSERT_TRUE(sink);
    files->fail_open = true;
    rt::log::Capture capture;
    // Ten attempts are more than the four generations kept. If each retry shifted them again, all
    // the old logs would be pushed out before the loop ended.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(sink->append_line("lost " + std::to_string(i))) << "append " << i;
    EXPECT_EQ(capture.events_for("ward_proc::log_pump").size(), 1u) << "one warning for the stretch, not one per retry";
    // The one rotation moved every generation up once; the oldest was deleted once.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.log"));
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "current\n");
    EXPECT_EQ(read_text(dir.path / "server.2.log"), "gen 1\n");
    EXPECT_EQ(read_text(dir.path / "server.3.log"), "gen 2\n");
    EXPECT_EQ(read_text(dir.path / "server.4.log"), "gen 3\n");
    files->fail_open = false;
    ASSERT_TRUE(sink->append_line("back"));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), "back\n");
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "current\n");
    EXPECT_EQ(read_text(dir.path / "server.4.log"), "gen 3\n");
}

// The generations move from the oldest down, so a stop in the middle leaves a gap at server.3.log.
// The next attempt must go on from generation 2; starting again from the top would delete gen 3,
// which now sits in the last place.
TEST(ServerLogSink, a_rotation_that_failed_midway_resumes_where_it_stopped)
{
    TempDir dir { "sink-midway" };
    write_generations(dir.path);
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 20, .keep = 4 }, files);
    ASSERT_TRUE(sink);
    // gen 4 is deleted and gen 3 moves up; gen 2 cannot move, so the rotation stops there.
    files->refuse_rename_from = dir.path / "server.2.log";
    // 8 + 13 = 21 passes the cap of 20 and starts the rotation that fails. The next line brings
    // the log to 32, still under the doubled threshold of 40.
    ASSERT_TRUE(sink->append_line("past the cap")); // Appended to the current log past the cap.
    ASSERT_TRUE(sink->append_line("still past"));
    EXPECT_EQ(read_text(dir.path / "server.4.log"), "gen 3\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "server.3.log"));
    files->refuse_rename_from.clear();
    // 32 + 21 = 53 passes 40, so this append tries the rotation again.
    ASSERT_TRUE(sink->append_line(std::string(20, 'z'))); // Past twice the cap: the rotation is resumed.
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.log"), std::string(20, 'z') + "\n");
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "current\npast the cap\nstill past\n");
    EXPECT_EQ(read_text(dir.path / "server.2.log"), "gen 1\n");
    EXPECT_EQ(read_text(dir.path / "server.3.log"), "gen 2\n");
    EXPECT_EQ(read_text(dir.path / "server.4.log"), "gen 3\n") << "the resumed rotation deletes nothing a second time";
}

// The limit is inclusive: 12 bytes fit a cap of 12 and 13 do not. A block passed to append_lines
// brings its own newlines and is counted as it is, so 8 + 5 = 13 no longer fits, and "three" with
// its newline rotates.
TEST(ServerLogSink, lines_go_in_one_block_up_to_the_cap)
{
    TempDir dir { "sink-block" };
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 12, .keep = 2 });
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->fits_without_rotation(12));
    EXPECT_FALSE(sink->fits_without_rotation(13));
    ASSERT_TRUE(sink->append_lines("one\ntwo\n"));
    EXPECT_EQ(sink->size(), 8u);
    EXPECT_FALSE(sink->fits_without_rotation(5));
    ASSERT_TRUE(sink->append_line("three"));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(read_text(dir.path / "server.1.log"), "one\ntwo\n");
    EXPECT_EQ(read_text(dir.path / "server.log"), "three\n");
}

// The size cap is far out of reach, so no rotation interferes and the buffer alone limits what is
// accepted.
TEST(ServerLogSink, failing_writes_hold_the_buffer_at_its_ceiling)
{
    TempDir dir { "sink-ceiling-buffer" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 1 << 30, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    files->fail_write = true;
    // 1023 characters and the newline make 1024 bytes, so the ceiling divided by 1024 is the
    // number of lines that fill the buffer exactly. Twice that many are sent, and the second half
    // has to be refused.
    std::string const line(1023, 'w');
    std::size_t const held = ServerLogSink::buffer_ceiling / 1024;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < 2 * held; ++i)
        refused += !sink->append_line(line);
    EXPECT_EQ(refused, held) << "a line the buffer holds is kept, however its flush fails; only those past the ceiling are refused";
    EXPECT_LE(sink->unflushed(), ServerLogSink::buffer_ceiling) << "memory stays bounded while the disk fails";
    files->fail_write = false;
    ASSERT_TRUE(sink->flush());
    // The exact size shows that accepted lines were all kept and that no part of a refused one got
    // in.
    EXPECT_EQ(read_text(dir.path / "server.log").size(), ServerLogSink::buffer_ceiling);
}

// The log file exists as soon as open returns, before any line is appended.
TEST(ServerLogSink, opening_creates_missing_folders)
{
    TempDir dir { "sink-open" };
    auto sink = ServerLogSink::open(dir.path / "a" / "b", {});
    ASSERT_TRUE(sink);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "a" / "b" / "server.log"));
    // A regular file stands where a parent folder would be needed, so the folders cannot be
    // created and open reports an Io error.
    write_text(dir.path / "file", "x");
    auto refused = ServerLogSink::open(dir.path / "file" / "logs", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProcErrorKind::Io);
}

} // namespace
} // namespace ward::proc

/*
 * Tests the line splitter for SteamCMD's output on its own, then the runner with real shell
 * scripts in place of SteamCMD. Each runner test writes a small steamcmd.sh into a temporary
 * folder, runs it with that folder as working directory, and checks the captured text, exit code
 * or error message. Tests about killing have the script write its process id to a file, which the
 * test reads back to see whether the process is gone.
 */
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/run.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <ward/rt/log.h>
#include <ward/steam/runner.h>

using namespace ward::steam;
using ward::testing::run;
using ward::testing::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

fs::path script(fs::path const& dir, std::string const& body)
{
    auto path = dir / "steamcmd.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The first policy value is how long a run may stay silent, as the "1s" in the messages below
// shows. The default is generous, so that a slow machine does not fail tests that are not about
// silence.
SteamOr<RunOutput> run(fs::path const& dir, std::string const& body, RunnerPolicy policy = { ward::testing::eventually_budget, std::chrono::milliseconds { 50 } },
    std::vector<std::string> args = {})
{
    auto runner = make_confined_runner(policy);
    return ward::testing::run(runner->run_confined(script(dir, body), std::move(args), dir));
}

// Signal 0 delivers nothing and only checks that the process exists. A killed process that has not
// been reaped yet still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

TEST(OutputSink, splits_lines_and_keeps_stderr_out_of_the_transcript)
{
    ward::rt::log::Capture capture;
    OutputSink out { OutputSink::Stream::Stdout };
    // "two" is split across two chunks and must come out as one line. The carriage return before a
    // line feed is dropped, a lone one is kept, and the invalid byte FF becomes the three-byte
    // replacement character.
    out.feed("one\r\ntw");
    out.feed("o\nthree\rstill three\n\xff\n");
    out.feed("last");
    // finish() ends the input, and the unfinished "last" appears in the transcript with a line
    // feed added.
    out.finish();
    EXPECT_EQ(out.transcript(), "one\ntwo\nthree\rstill three\n\xEF\xBF\xBD\nlast\n");

    OutputSink err { OutputSink::Stream::Stderr };
    err.feed("Update complete, launching\n");
    EXPECT_FALSE(err.self_update_seen());
    EXPECT_TRUE(err.transcript().empty());
    out.feed("[----] Update complete, launching Steamcmd...\n");
    EXPECT_TRUE(out.self_update_seen());
    EXPECT_FALSE(capture.events_for("ward_steam::steamcmd").empty());
}

TEST(OutputSink, pending_bytes_past_64_KiB_become_a_line)
{
    OutputSink out { OutputSink::Stream::Stdout };
    // Exactly max_pending bytes without a line feed are still held back, so the transcript stays
    // empty and the next chunk completes them as a single line.
    out.feed(std::string(OutputSink::max_pending, 'a'));
    EXPECT_TRUE(out.transcript().empty());
    out.feed("bc\n");
    EXPECT_EQ(out.transcript(), std::string(OutputSink::max_pending, 'a') + "bc\n");
    out.transcript().clear();
    out.feed(std::string(OutputSink::max_pending + 1, 'x') + "tail\n");
    EXPECT_EQ(out.transcript(), std::string(OutputSink::max_pending + 1, 'x') + "tail\n")
        << "a chunk holding its line feed is split at the line feed first";
}

TEST(OutputSink, transcript_cap_keeps_the_tail_from_a_line_start)
{
    // Raised while thousands of lines are fed, and set back to Info at the end because nothing
    // restores it by itself.
    ward::rt::log::set_min_level(ward::rt::log::Level::Warn);
    std::string const line(1023, 'x'); // 1024 bytes with its line feed.
    OutputSink out { OutputSink::Stream::Stdout };
    // 8191 lines of 1024 bytes make 8387584. The next 1023 bytes bring that to 8388607, and the
    // line feed to exactly 8 MiB, which is still kept whole.
    for (int i = 0; i < 8191; ++i)
        out.feed(line + "\n");
    out.feed(std::string(1023, 'y') + "\n"); // 8388607 bytes before the final line feed.
    EXPECT_FALSE(out.truncated());
    out.feed("z\n"); // Now 8388609 bytes: cut.
    EXPECT_TRUE(out.truncated());
    // 6291455 is one byte under 6 MiB, so a cut frees at least 2 MiB and does not have to be
    // repeated for each further line.
    EXPECT_LE(out.transcript().size(), 6291455u);
    EXPECT_EQ(out.transcript().back(), '\n');
    EXPECT_TRUE(out.transcript().ends_with("y\nz\n"));
    EXPECT_EQ(out.transcript().front(), 'x') << "the kept tail starts at a line start";

    OutputSink exact { OutputSink::Stream::Stdout };
    for (int i = 0; i < 8191; ++i)
        exact.feed(line + "\n");
    // One byte more than the last line of the first case: 8387584 + 1024 = 8388608 before the line
    // feed, which is enough to cut.
    exact.feed(std::string(1024, 'y') + "\n"); // Exactly 8388608 bytes before the final line feed.
    EXPECT_TRUE(exact.truncated());
    ward::rt::log::set_min_level(ward::rt::log::Level::Info);
}

TEST(ConfinedRunner, captures_stdout_and_the_exit_code)
{
    TempDir dir;
    // Covers four things in one run: arguments arrive in order, stderr stays out of the text, a
    // last line without a line feed gets one, and exit status 7 is returned as a result, not as an
    // error.
    auto output = run(dir.path, "echo \"args: $*\"; echo oops >&2; printf 'no newline'; exit 7", {}, { "+login", "anonymous" });
    ASSERT_TRUE(output.has_value()) << output.error().text();
    EXPECT_EQ(output->stdout_text, "args: +login anonymous\nno newline\n");
    EXPECT_EQ(output->exit_code, 7);
    EXPECT_FALSE(output->self_update_seen);
}

TEST(ConfinedRunner, a_missing_program_is_a_spawn_failure)
{
    TempDir dir;
    auto runner = make_confined_runner({});
    auto output = ward::testing::run(runner->run_confined(dir.path / "missing.sh", {}, dir.path));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, SteamError::Kind::Process);
    auto const named = "failed to spawn " + (dir.path / "missing.sh").string() + ": ";
    EXPECT_TRUE(output.error().message.starts_with(named)) << output.error().message;
    // The search starts at position 1 to skip the match at the very beginning, so a hit would be a
    // second mention.
    EXPECT_EQ(output.error().message.find(named, 1), std::string::npos) << "the program is named once: " << output.error().message;
}

TEST(ConfinedRunner, silence_kills_the_run_but_console_log_growth_keeps_it_alive)
{
    TempDir dir;
    auto silent = run(dir.path, "echo $$ > pid; exec sleep 30", { std::chrono::seconds { 1 }, std::chrono::milliseconds { 100 } });
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message, (dir.path / "steamcmd.sh").string()
        + " produced no pipe or console-log output for 1s; killed it rather than wait forever");

    TempDir logging;
    // The shell's >> creates a file but not its folder, so logs must exist before the script runs.
    fs::create_directories(logging.path / "logs");
    // Eight rounds of 0.2 s last about 1.6 s without pipe output, over twice the 700 ms limit. The
    // run survives only because the log file grows in each round.
    auto kept = run(logging.path, "for i in 1 2 3 4 5 6 7 8; do echo x >> logs/console_log.txt; sleep 0.2; done; echo done",
        { std::chrono::milliseconds { 700 }, std::chrono::milliseconds { 100 } });
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(kept->stdout_text, "done\n");
}

TEST(ConfinedRunner, a_program_that_closes_its_output_but_stays_is_killed)
{
    TempDir dir;
    // Closing stdout and stderr gives the runner end of output while the process lives on. exec
    // keeps the shell's process id, so the pid file names the sleeping process.
    auto output = run(dir.path, "echo $$ > pid; exec >&- 2>&-; exec sleep 30", { std::chrono::seconds { 1 }, std::chrono::milliseconds { 100 } });
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message, (dir.path / "steamcmd.sh").string() + " closed its output but did not exit within 1s; killed it");
    std::ifstream pid_file(dir.path / "pid");
    pid_t pid = 0;
    pid_file >> pid;
    // Process id 0 would address the test's own process group, and alive() would then answer true.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(alive(pid));
}

namespace {

// The parameters are taken by value because a coroutine keeps copies of those, whereas a reference
// could outlive its object.
asio::awaitable<bool> run_then_drop(std::shared_ptr<SteamCmdRunner> runner, fs::path exe, fs::path dir)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer { co_await asio::this_coro::executor, std::chrono::milliseconds { 500 } };
    // Whichever side finishes first cancels the other. The script never ends, so the timer should
    // win after 500 ms, giving index 1. as_tuple makes the wait report its error code as a value
    // instead of throwing.
    auto first = co_await (runner->run_confined(exe, {}, dir) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 1;
}

} // namespace

TEST(ConfinedRunner, dropping_the_run_kills_the_whole_group)
{
    TempDir dir;
    // The background sleep is a second process, which killing the shell alone would leave running.
    // The steady ticks keep the silence limit from ending the run before it is dropped.
    auto exe = script(dir.path, "sleep 30 & echo $! > child; echo $$ > pid; while true; do echo tick; sleep 0.1; done");
    EXPECT_TRUE(ward::testing::run(run_then_drop(make_confined_runner({}), exe, dir.path)));
    pid_t pid = 0;
    pid_t child = 0;
    std::ifstream(dir.path / "pid") >> pid;
    std::ifstream(dir.path / "child") >> child;
    ASSERT_GT(pid, 0);
    ASSERT_GT(child, 0);
    // Killed processes go once they are reaped, which a loaded machine can take a while to get to.
    ward::testing::eventually([&] { return !alive(pid) && !alive(child); });
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(child));
}

/*
 * Checks the log file set-up from outside: each run happens in a forked child, and the parent then
 * reads the log folder and the child's captured streams. `start_and_log` covers the common case of
 * one set-up and one line, while `run_in_child` takes any body. Log text is compared with its time
 * stamps cut off. Together the tests fix the rotation to one previous generation, the line format,
 * and the rule that set-up problems are told on standard error while log records stay off the
 * streams.
 */
#include <hostwarden/startup/file_logging.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <spdlog/spdlog.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace file_logging_test {

namespace fs = std::filesystem;
namespace log = ward::rt::log;
using hostwarden::startup::init_file_logging;
using ward::testing::mode_of;
using ward::testing::names_in;
using ward::testing::read_text;
using ward::testing::TempDir;
using ward::testing::write_text;

struct Streams {
    std::string out;
    std::string err;
};

// The set-up is process-wide and once per process, so each run happens in a child of its own, with its standard
// output and standard error caught in files.
Streams run_in_child(std::function<void()> const& body)
{
    // The folder belongs to the parent. The child leaves through `_exit`, which runs no
    // destructors here, so it cannot delete the files before they are read.
    TempDir streams { "file-logging-streams" };
    auto const out_path = streams / "stdout";
    auto const err_path = streams / "stderr";
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        // The body works on the child's copy of memory. Nothing it changes in captured variables
        // reaches the parent; results come back only through files and the two streams.
        body();
        // `_exit` does not flush stdio buffers, so output still held there would be lost without
        // this call.
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    // Waiting comes before reading: only then are the captured files complete. A crash in the body
    // shows up in the status check that follows.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return { read_text(out_path), read_text(err_path) };
}

Streams start_and_log(fs::path const& data_folder, std::string const& message)
{
    return run_in_child([&] {
        init_file_logging(data_folder);
        log::info("hostwarden_lib", message);
    });
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in { text };
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What follows the time stamp: the time itself differs from run to run.
std::vector<std::string> without_times(std::string const& text)
{
    std::vector<std::string> rest;
    // The stamp is 27 characters: 10 for the date, 1 for the T, 8 for the time, 7 for the point
    // and microseconds, 1 for the Z. A line no longer than that is kept whole, so stray text still
    // shows up as a mismatch.
    for (auto const& line : lines_of(text))
        rest.push_back(line.size() > 27 ? line.substr(27) : line);
    return rest;
}

std::string notice(std::string const& text) { return "hostwarden: " + text + "\n"; }

TEST(FileLogging, first_run_creates_the_logs_folder_and_a_private_log_without_a_previous_generation)
{
    TempDir data;
    auto const streams = start_and_log(data.path, "first");

    auto const logs = data.path / "logs";
    EXPECT_EQ(names_in(logs), std::vector<std::string> { "hostwarden.log" });
    EXPECT_EQ(mode_of(logs / "hostwarden.log"), 0600u);
    EXPECT_EQ(without_times(read_text(logs / "hostwarden.log")), std::vector<std::string> { "  INFO hostwarden_lib: first" });
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "");
}

TEST(FileLogging, each_run_keeps_exactly_one_previous_generation)
{
    TempDir data;
    // Three runs are the fewest that show an old generation being dropped: run 2 moves run 1 to
    // the old name, then run 3 moves run 2 there and run 1 is gone.
    for (auto const* run : { "run 1", "run 2", "run 3" })
        EXPECT_EQ(start_and_log(data.path, run).err, "");

    auto const logs = data.path / "logs";
    EXPECT_EQ(names_in(logs), (std::vector<std::string> { "hostwarden.log", "hostwarden.log.old" }));
    EXPECT_EQ(without_times(read_text(logs / "hostwarden.log")), std::vector<std::string> { "  INFO hostwarden_lib: run 3" });
    EXPECT_EQ(without_times(read_text(logs / "hostwarden.log.old")), std::vector<std::string> { "  INFO hostwarden_lib: run 2" });
}

TEST(FileLogging, a_failed_rotation_is_reported_and_the_run_appends_to_the_current_log)
{
    TempDir data;
    auto const logs = data.path / "logs";
    // This run has to come first, so that there is a current log for the next set-up to move
    // aside.
    start_and_log(data.path, "run 1");
    // A non-empty folder cannot be replaced by a file.
    write_text(logs / "hostwarden.log.old" / "kept", "kept");

    auto const streams = start_and_log(data.path, "run 2");
    EXPECT_EQ(streams.err,
        notice("could not rotate previous log to " + (logs / "hostwarden.log.old").string() + ": " + ward::rt::errno_text(EISDIR)));
    // Both lines are in one file: when the rotation fails, the current log is opened for appending
    // and the earlier run is not lost.
    EXPECT_EQ(without_times(read_text(logs / "hostwarden.log")),
        (std::vector<std::string> { "  INFO hostwarden_lib: run 1", "  INFO hostwarden_lib: run 2" }));
    EXPECT_EQ(read_text(logs / "hostwarden.log.old" / "kept"), "kept");
}

TEST(FileLogging, a_log_that_cannot_be_set_up_is_reported_and_nothing_else_reaches_the_streams)
{
    struct Case {
        char const* name;
        // Both functions get the data path because it lies in a fresh temporary folder for each
        // case, and the expected notices name full paths.
        std::function<void(fs::path const& data)> arrange;
        std::function<std::string(fs::path const& data)> expected_err;
    };
    std::vector<Case> const cases {
        { "the data folder is a file",
            [](fs::path const& data) { write_text(data, "not a folder"); },
            [](fs::path const& data) {
                // A folder cannot be made below a regular file, so the error is ENOTDIR and the
                // set-up ends with this single notice.
                return notice("could not create log directory " + (data / "logs").string() + ": " + ward::rt::errno_text(ENOTDIR));
            } },
        { "the current log is a folder that cannot be moved aside",
            [](fs::path const& data) {
                fs::create_directories(data / "logs" / "hostwarden.log");
                write_text(data / "logs" / "hostwarden.log.old" / "kept", "kept");
            },
            [](fs::path const& data) {
                auto const logs = data / "logs";
                // Two steps fail in turn. Renaming a folder onto a non-empty folder gives
                // ENOTEMPTY, and opening the folder that stayed in place for writing gives EISDIR.
                // The notices must come in that order.
                return notice("could not rotate previous log to " + (logs / "hostwarden.log.old").string() + ": "
                           + ward::rt::errno_text(ENOTEMPTY))
                    + notice("could not open log file " + (logs / "hostwarden.log").string() + ": " + ward::rt::errno_text(EISDIR));
            } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir root;
        auto const data = root / "data";
        test.arrange(data);
        auto const streams = run_in_child([&] {
            // With no log file to write to, records from both logging interfaces are dropped.
            // Falling back to standard error would break the exact comparison below.
            init_file_logging(data);
            log::error("hostwarden_lib", "goes nowhere");
            spdlog::error("goes nowhere either");
        });
        EXPECT_EQ(streams.err, test.expected_err(data));
        EXPECT_EQ(streams.out, "");
    }
}

TEST(FileLogging, lines_carry_the_fixed_format_at_info_and_above_whatever_the_environment_says)
{
    // Each call has its own data folder and returns the log's text before that folder is removed.
    // The variables are set in the child, so the test process keeps its own environment.
    auto const run = [](std::vector<std::pair<char const*, char const*>> const& environment) {
        TempDir data;
        auto const streams = run_in_child([&] {
            for (auto const& [name, value] : environment)
                ::setenv(name, value, 1);
            // The set-up comes after the variables, so it would see them if it consulted any.
            init_file_logging(data.path);
            log::debug("hostwarden_lib", "dropped");
            log::info("hostwarden_lib", "setup stages: data_folder=3ms manager_load=12ms", { { "instances", 2 } });
            // The line break inside the field must come out as a backslash and an n, which keeps
            // one record on one line.
            log::warn("hostwarden_lib::commands", "slow", { { "error", "line one\nline two" } });
            log::error("ward_core::profile::store", "failed");
            spdlog::debug("dropped too");
            spdlog::info("from a library {}", 7);
            spdlog::warn("careful");
        });
        EXPECT_EQ(streams.out, "");
        EXPECT_EQ(streams.err, "");
        return read_text(data / "logs" / "hostwarden.log");
    };

    auto const plain = run({});
    // Both debug lines are absent. Records made through spdlog appear under the target "spdlog",
    // and the level is right-aligned to five characters, which is why ERROR has one space before
    // it and INFO two.
    std::vector<std::string> const expected {
        "  INFO hostwarden_lib: setup stages: data_folder=3ms manager_load=12ms instances=2",
        "  WARN hostwarden_lib::commands: slow error=line one\\nline two",
        " ERROR ward_core::profile::store: failed",
        "  INFO spdlog: from a library 7",
        "  WARN spdlog: careful",
    };
    EXPECT_EQ(without_times(plain), expected);
    // `without_times` cuts the stamp off unseen, so its form is checked here: UTC with exactly six
    // digits of fraction.
    std::regex const stamp { R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO hostwarden_lib: setup stages: .*)" };
    // Calling `front` on an empty vector is undefined, so an empty log has to end the test first.
    ASSERT_FALSE(lines_of(plain).empty());
    EXPECT_TRUE(std::regex_match(lines_of(plain).front(), stamp)) << lines_of(plain).front();

    auto const coloured = run({ { "TERM", "xterm-256color" }, { "COLORTERM", "truecolor" }, { "CLICOLOR_FORCE", "1" },
        { "FORCE_COLOR", "1" }, { "SPDLOG_LEVEL", "trace" }, { "RUST_LOG", "trace" } });
    // The same lines as in the plain run: the trace settings must not let the debug records in,
    // and the colour settings must add no escape sequence.
    EXPECT_EQ(without_times(coloured), expected);
    EXPECT_EQ(coloured.find('\x1b'), std::string::npos);
}

TEST(FileLogging, lines_of_concurrent_threads_never_interleave)
{
    TempDir data;
    // The pattern below takes a single digit for the thread, so more than ten threads would need a
    // wider one.
    constexpr int threads = 8;
    constexpr int lines_each = 400;
    run_in_child([&] {
        init_file_logging(data.path);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < lines_each; ++i)
                    log::info("hostwarden_lib", "line", { { "thread", t }, { "index", i }, { "padding", std::string(200, 'x') } });
            });
        for (auto& writer : writers)
            writer.join();
    });

    std::regex const whole { R"(.{27}  INFO hostwarden_lib: line thread=(\d) index=(\d+) padding=x{200})" };
    // Holds, for each thread, the index its next line must have. Lines of different threads may
    // come in any order, but those of thread 3 must read 0, 1, 2 and so on.
    std::vector<int> next(threads, 0);
    auto const lines = lines_of(read_text(data / "logs" / "hostwarden.log"));
    // 8 threads with 400 lines each make 3200; a lost record would fail here even if the remaining
    // lines were whole.
    EXPECT_EQ(lines.size(), std::size_t { threads * lines_each });
    for (auto const& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        auto const thread = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "lines of one thread keep their order";
    }
}

TEST(FileLogging, a_second_set_up_keeps_the_first_log_and_says_so)
{
    TempDir first;
    TempDir second;
    // Both set-ups share one child because the state they contend for lasts only as long as the
    // process.
    auto const streams = run_in_child([&] {
        init_file_logging(first.path);
        init_file_logging(second.path);
        log::info("hostwarden_lib", "after both");
    });

    EXPECT_EQ(streams.err, notice("logging was already initialized; the earlier log destination stays in use"));
    EXPECT_EQ(without_times(read_text(first / "logs" / "hostwarden.log")),
        std::vector<std::string> { "  INFO hostwarden_lib: after both" });
    // The second call gives up before it touches the disk, so not even its folder appears.
    EXPECT_FALSE(fs::exists(second / "logs"));
}

TEST(FileLogging, a_default_logger_installed_by_someone_else_is_kept_and_not_forwarded)
{
    TempDir data;
    auto const streams = run_in_child([&] {
        // This logger has no sinks, so its record goes nowhere and standard error holds nothing
        // but the notice.
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("theirs"));
        init_file_logging(data.path);
        spdlog::info("theirs only");
        log::info("hostwarden_lib", "ours");
    });

    EXPECT_EQ(streams.err,
        notice("logging was already initialized for spdlog's default logger; its records are not forwarded to the log file"));
    // Only the forwarding from spdlog is given up; the program's own records still reach the file.
    EXPECT_EQ(without_times(read_text(data / "logs" / "hostwarden.log")), std::vector<std::string> { "  INFO hostwarden_lib: ours" });
}

} // namespace file_logging_test

/*
 * Checks parse_progress_line against a table of console lines, then drives ConsoleLogFollower over
 * a real file in the temp directory. Each follower test has its own LogFile, which plays the
 * writing program: the test appends or rewrites text, calls poll and looks at which progress
 * records come back. A follower keeps its read position between polls, so the order of writes,
 * construction and polls is what each test is about.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <ward/steam/progress.h>

using namespace ward::steam;
namespace fs = std::filesystem;

TEST(ProgressLine, table_of_lines)
{
    struct Case {
        std::string_view line;
        std::optional<SteamProgress> expected;
    };
    // The first six rows parse and the rest must give nullopt. The accepted rows allow a leading
    // timestamp, a trailing carriage return, a plus sign and a missing space around the slash. A
    // stage word that is not known, or has other capitals, still parses but becomes Other, while
    // an empty stage, a percentage above 100 or a negative byte count refuses the whole line.
    Case const cases[] {
        { " Update state (0x61) downloading, progress: 50.00 (300 / 600)", SteamProgress { SteamStage::Downloading, 50.0f, 300, 600 } },
        { "Update state (0x81) verifying update, progress: 100.00 (0 / 0)\r", SteamProgress { SteamStage::Verifying, 100.0f, 0, 0 } },
        { "Update state (0x11) preallocating, progress: 3.14 (+1 / 2)", SteamProgress { SteamStage::Preallocating, 3.14f, 1, 2 } },
        { "[2026-01-01 10:00:00] Update state (0x101) committing, progress: 99.5 (7/8))", SteamProgress { SteamStage::Committing, 99.5f, 7, 8 } },
        { "Update state (0x5) validating, progress: 0 (1 / 2)", SteamProgress { SteamStage::Other, 0.0f, 1, 2 } },
        { "Update state (0x61) Downloading, progress: 1 (1 / 2)", SteamProgress { SteamStage::Other, 1.0f, 1, 2 } },
        { "Update state (0x61) downloading, progress: 101 (1 / 2)", std::nullopt },
        { "Update state (0x61) downloading, progress: abc (1 / 2)", std::nullopt },
        { "Update state (0x61) downloading, progress: 50.00", std::nullopt },
        { "Update state (0x61) downloading, progress: 50.00 (1 2)", std::nullopt },
        { "Update state (0x61) downloading, progress: 50.00 (-1 / 2)", std::nullopt },
        { "Update state (0x61) , progress: 50.00 (1 / 2)", std::nullopt },
        { "Update state (0x61 downloading progress: 5 (1 / 2)", std::nullopt },
        { "Success! App '2394010' fully installed.", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_progress_line(c.line), c.expected) << c.line;
}

namespace {

// Owns a directory for one test and removes it with its contents at the end. The constructor makes
// only the directory, so the log itself is missing until the first append or rewrite.
struct LogFile {
    // The process id keeps test programs that run at the same time apart, and the random number
    // separates the logs within one process.
    fs::path dir = fs::temp_directory_path() / ("ward-steam-follow-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::path path = dir / "console_log.txt";
    LogFile() { fs::create_directories(dir); }
    ~LogFile() { fs::remove_all(dir); }
    void append(std::string_view text)
    {
        // The stream is closed on return, so the text has reached the file before the test polls.
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << text;
    }
    void rewrite(std::string_view text)
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << text;
    }
};

constexpr std::string_view line_a = "Update state (0x61) downloading, progress: 10.00 (1 / 10)\n";
constexpr std::string_view line_b = "Update state (0x61) downloading, progress: 20.00 (2 / 10)\n";

} // namespace

TEST(ConsoleLogFollower, reports_only_lines_written_after_it_started)
{
    LogFile log;
    log.append(line_a);
    // The follower starts after line_a is in the file, so the first poll must skip it.
    ConsoleLogFollower follower { log.path };
    EXPECT_TRUE(follower.poll().empty());
    log.append("noise\n");
    // The cut after 20 characters falls just before "downloading". The half line must be kept
    // until the rest and its line end arrive.
    log.append(line_b.substr(0, 20));
    EXPECT_TRUE(follower.poll().empty());
    log.append(line_b.substr(20));
    auto found = follower.poll();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].downloaded, 2u);
}

TEST(ConsoleLogFollower, a_missing_log_is_read_from_its_start_once_it_appears_and_a_shrunk_log_again)
{
    LogFile log;
    ConsoleLogFollower follower { log.path };
    EXPECT_TRUE(follower.poll().empty());
    log.append(line_a);
    log.append(line_b);
    EXPECT_EQ(follower.poll().size(), 2u);
    // The file shrinks from two lines to one, below the position already read, so the follower
    // must start again at the beginning.
    log.rewrite(line_a);
    auto found = follower.poll();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].downloaded, 1u);
}

TEST(ConsoleLogFollower, an_overlong_line_is_dropped_and_the_next_line_still_parses)
{
    LogFile log;
    ConsoleLogFollower follower { log.path };
    // 70000 bytes without a line end is more than the 65536 one poll reads.
    log.append(std::string(70000, 'x'));
    EXPECT_TRUE(follower.poll().empty());
    log.append(std::string("\n") + std::string(line_b));
    std::vector<SteamProgress> found;
    // Several polls are needed because the tail of the long line and line_b may lie beyond the
    // first read.
    for (int i = 0; i < 3; ++i)
        for (auto const& p : follower.poll())
            found.push_back(p);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].downloaded, 2u);
}

TEST(ConsoleLogFollower, reads_at_most_64_KiB_per_poll)
{
    LogFile log;
    ConsoleLogFollower follower { log.path };
    std::string burst;
    // line_a has 58 bytes, so the loop stops at 1725 lines or 100050 bytes. One poll of 65536
    // bytes covers 1129 whole lines, and the second must deliver the other 596, including the line
    // cut at the boundary.
    while (burst.size() < 100000)
        burst += line_a;
    log.append(burst);
    auto first = follower.poll().size();
    auto second = follower.poll().size();
    EXPECT_LT(first, burst.size() / line_a.size());
    EXPECT_EQ(first + second, burst.size() / line_a.size());
}

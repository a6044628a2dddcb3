/*
 * Checks how raw output is cut into log lines and how many source lines a log line stands for. The
 * first table feeds chunks to an assembler and compares the lines it hands back; the second passes
 * single lines to the weight function, whose counts let other tests add up what a gap notice
 * replaces.
 */
#include <gtest/gtest.h>
#include <ward/proc/log_pump/line_assembler.h>
#include <ward/proc/log_pump/log_pump.h>

namespace ward::proc {
namespace {

// One assembler sees the chunks in order, so a line may span several of them; a fresh one for each
// call keeps cases apart.
std::vector<std::string> lines_of(std::vector<std::string> chunks)
{
    std::vector<std::string> lines;
    LineAssembler assembler;
    auto collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    for (auto const& chunk : chunks)
        assembler.feed(chunk, collect);
    // Without this an unterminated tail, such as "last" after "a\n", would never reach the
    // collector.
    assembler.finish(collect);
    return lines;
}

TEST(LineAssembler, cuts_lines_as_the_log_expects)
{
    struct Case {
        char const* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The mark depends on content length: 65536 bytes before the line feed get it, 65535 do not.
    // Of 70000 bytes the last 4464 are discarded, and the following line comes out whole.
    std::string const limit(line_limit, 'a');
    std::vector<Case> cases {
        { "crlf and cr-cr-lf lose every terminator", { "one\r\ntwo\r\r\n" }, { "one", "two" } },
        { "an empty line stays", { "a\n\nb\n" }, { "a", "", "b" } },
        { "output without a final line feed still yields it", { "a\nlast" }, { "a", "last" } },
        { "a line split over reads is joined", { "hel", "lo\nwor", "ld\n" }, { "hello", "world" } },
        { "nothing yields nothing", {}, {} },
        { "invalid utf-8 becomes the replacement character", { "ok \xff\xfe end\n" }, { "ok \xEF\xBF\xBD\xEF\xBF\xBD end" } },
        { "a cut sequence is replaced once", { "x\xE2\x82\n" }, { "x\xEF\xBF\xBD" } },
        { "valid multi-byte text passes", { "caf\xC3\xA9 \xF0\x9F\x98\x80\n" }, { "caf\xC3\xA9 \xF0\x9F\x98\x80" } },
        { "exactly the limit plus its line feed is marked", { limit + "\n" }, { limit + truncation_mark() } },
        { "one byte under the limit is not", { limit.substr(1) + "\n" }, { limit.substr(1) } },
        { "a 70000-byte line keeps its first 65536 bytes", { std::string(70000, 'a') + "\nnext\n" }, { limit + truncation_mark(), "next" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(lines_of(c.chunks), c.lines) << c.name;
    EXPECT_EQ(truncation_mark(), " \xE2\x80\xA6[truncated: line exceeded 65536 bytes]");
}

TEST(LineWeight, a_gap_notice_weighs_its_count)
{
    struct Case {
        std::string text;
        std::uint64_t weight;
    };
    // Text that does not parse as a notice weighs 1, the empty line included. The twenty nines
    // exceed the 64-bit maximum, about 1.8e19, so they also fall back to 1 rather than wrap.
    std::vector<Case> cases {
        { gap_notice(5, "stdout"), 5 },
        { "[ward-proc] dropped 3 stderr line(s): anything", 3 },
        { "[ward-proc] dropped +7 stdout line(s):", 7 },
        { "[ward-proc] dropped 3 stdin line(s):", 1 },
        { "[ward-proc] dropped x stdout line(s):", 1 },
        { "[ward-proc] dropped 99999999999999999999 stdout line(s):", 1 },
        { "server says hello", 1 },
        { "", 1 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(line_weight(c.text), c.weight) << c.text;
}

} // namespace
} // namespace ward::proc

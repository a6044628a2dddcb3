/*
 * Tests how SteamCMD's text output is read: finding an app's block and its public build id, and
 * picking the line that is quoted when a run fails. The inputs are hand-written transcripts, with
 * ordinary log lines around the data and malformed variants that must give an exact error text.
 */
#include <gtest/gtest.h>
#include <ward/steam/vdf/app_info.h>

using namespace ward::steam;

namespace {

// The build id goes between the quotes unchanged, so a test can insert an invalid or empty one.
// The log lines before and after the block have to be skipped by the parser.
std::string app_info(std::string const& buildid)
{
    return "Loading Steam API...OK\nAppID : 2394010, change number : 1\n\"2394010\"\n{\n\t\"common\" { \"name\" \"x\" }\n"
           "\t\"depots\"\n\t{\n\t\t\"branches\"\n\t\t{\n\t\t\t\"public\"\n\t\t\t{\n\t\t\t\t\"buildid\"\t\t\"" + buildid
        + "\"\n\t\t\t}\n\t\t}\n\t}\n}\nUnloading Steam API...OK\n";
}

} // namespace

TEST(AppInfo, reads_the_public_build_id)
{
    EXPECT_EQ(public_buildid(app_info("17001234"), 2394010).value(), 17001234u);
    // A leading plus is accepted, while a minus, an empty value and a stray letter are refused
    // with the value quoted.
    EXPECT_EQ(public_buildid(app_info("+42"), 2394010).value(), 42u);
    for (std::string bad : { "-42", "", "4a" }) {
        auto result = public_buildid(app_info(bad), 2394010);
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_EQ(result.error().text(), "parse error: invalid buildid value \"" + bad + "\"");
    }
}

TEST(AppInfo, the_block_starts_at_a_line_start_and_ignores_quoted_braces)
{
    // The first id is ignored because "note" precedes it on its line; the second is only indented.
    // Four real braces open and four close, so counting the quoted one as well would leave the
    // block unbalanced.
    std::string text = "note \"2394010\" { \"depots\" { } }\n  \"2394010\" \"{ not this\" {\"depots\"{\"branches\"{\"public\"{\"buildid\" \"7\"}}}}";
    auto block = find_app_block(text, 2394010);
    ASSERT_TRUE(block.has_value());
    // The block begins at the quoted id, without its indentation.
    EXPECT_TRUE(block->starts_with("\"2394010\" \"{ not this\""));
    EXPECT_TRUE(block->ends_with("\"7\"}}}}"));

    // Two braces open and one closes, so the text ends inside the block.
    EXPECT_EQ(find_app_block("\"2394010\" { \"a\" { }", 2394010).error().message, "app_info_print output has an unbalanced '{' block");
    EXPECT_EQ(find_app_block("x \"2394010\" { }", 2394010).error().message, "app_info_print output missing a \"2394010\" block");
    EXPECT_EQ(public_buildid("\"2394010\" { \"depots\" { } }", 2394010).error().message,
        "depots.branches.public.buildid not found in app_info_print output");
}

TEST(AppInfo, last_line_tail_quotes_the_last_non_blank_line)
{
    // The last line holds only spaces and is passed over, and the carriage return is trimmed from
    // the quoted one.
    EXPECT_EQ(last_line_tail("first\nERROR! Timed out\r\n  \n", false), "; last stdout line: \"ERROR! Timed out\"");
    EXPECT_EQ(last_line_tail("", false), "");
    std::string const long_line(600, 'e');
    // Of 600 characters the first 512 are quoted, and the ellipsis after the closing quote marks
    // the cut.
    EXPECT_EQ(last_line_tail(long_line + "\n", false), "; last stdout line: \"" + std::string(512, 'e') + "\"…");
    EXPECT_TRUE(last_line_tail("x\n", true).ends_with("only the tail of its transcript was captured, so the first errors it reported are not in the log)"));
}

TEST(AppInfo, error_line_tail_quotes_the_last_error_line)
{
    struct Case {
        std::string_view transcript;
        std::string_view tail;
    };
    // The last matching line wins, with its indentation removed. The word must open the line, so
    // an "Error!" further along yields an empty tail, as does a transcript without errors.
    Case const cases[] {
        { "Update state (0x61) downloading\nError! App '2394010' state is 0x202 after update job.\r\nUnloading Steam API...OK\n",
          "; steamcmd reported: \"Error! App '2394010' state is 0x202 after update job.\"" },
        { "ERROR! Timed out\n  Error! second\n", "; steamcmd reported: \"Error! second\"" },
        { "Success! App '2394010' fully installed.\n", "" },
        { "An Error! in the middle is not SteamCMD's verdict\n", "" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_line_tail(c.transcript), c.tail) << c.transcript;
}

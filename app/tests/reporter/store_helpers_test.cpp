/*
 * Checks which file names count as reports for a given suffix, and what a match hands back. Each
 * row writes one real file, wraps it in a directory entry, asks match_pending_report about it and
 * removes it again.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/reporter/pending_reports.h>

using namespace hostwarden::reporter;
namespace fs = std::filesystem;

TEST(PendingReports, only_pending_names_with_the_exact_suffix_match)
{
    // The folder name is fixed, so leftovers of an earlier run are cleared before it is made anew.
    auto folder = fs::path { ::testing::TempDir() } / "reporter-listing";
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        std::string name;
        std::string_view suffix;
        bool matches;
    };
    std::string const id = "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b";
    Case const cases[] = {
        { "pending-" + id + ".json", pending_suffix, true },
        { "Pending-" + id + ".json", pending_suffix, false },
        { "pending-" + id + ".JSON", pending_suffix, false },
        { "pending-" + id + ".json.bak", pending_suffix, false },
        { "pending-" + id + ".unsupported", pending_suffix, false },
        { "pending-" + id + ".unsupported", unsupported_suffix, true },
        { "pending-" + id + ".json", unsupported_suffix, false },
        { "sent-" + id + ".json", pending_suffix, false },
        // Prefix and suffix are tested on their own: they may share bytes, and nothing need stand between them.
        { "pending-.json", pending_suffix, true },
        { "pending-", "-", true },
        { "pending", "", false },
    };
    // For "pending-" with suffix "-", the one dash ends the prefix and is the suffix too, and the
    // name still matches.
    for (auto const& c : cases) {
        auto path = folder / c.name;
        std::ofstream { path } << "{}";
        fs::directory_entry entry { path };
        auto match = match_pending_report(entry, c.suffix);
        EXPECT_EQ(match.has_value(), c.matches) << c.name << " against " << c.suffix;
        if (match) {
            EXPECT_EQ(match->second, path) << "the listed folder joined with the name";
            // With the time first and the path second, comparing such pairs orders by age and then
            // by path.
            EXPECT_EQ(match->first, fs::last_write_time(path));
        }
        fs::remove(path);
    }
}

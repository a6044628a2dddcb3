/*
 * Checks the parts of the reporter that work without a network: the text of times and reports, the
 * stored install id, the listing and pruning of waiting reports, and the system version text.
 * Tables hold the cases, and the loops pass a label or the input to each check, so a failure
 * points at its row. Tests that touch the disk do so inside a TempDir of their own. Where order
 * matters, set_mtime gives the files fixed ages, so the result doesn't hang on how quickly they
 * were written.
 */
#include <fstream>
#include <gtest/gtest.h>
#include "report_files.h"
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/pending_reports.h>
#include <hostwarden/reporter/reporter.h>
#include <sys/stat.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::reporter {
namespace {

namespace fs = std::filesystem;
using test_files::read_text;
using test_files::set_mtime;
using test_files::write_text;

// Times before 1970 are clamped to the epoch instead of giving an earlier date, as -1 and minus
// 400 days show. 951782400 falls on the leap day of 2000, a century year that has one because 400
// divides it. 253402300800 is the first second past year 9999, where the year grows to five digits
// and the text is no longer 20 characters long.
TEST(ReportedAt, seconds_become_utc_calendar_text)
{
    struct Case {
        std::int64_t seconds;
        char const* expected;
    } const cases[] {
        { 0, "1970-01-01T00:00:00Z" },
        { -1, "1970-01-01T00:00:00Z" },
        { -86400LL * 400, "1970-01-01T00:00:00Z" },
        { 951782400, "2000-02-29T00:00:00Z" },
        { 1798761599, "2026-12-31T23:59:59Z" },
        { 253402300800, "10000-01-01T00:00:00Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(reported_at_text(c.seconds), c.expected) << c.seconds;
}

TEST(CrashReportForm, the_written_form_is_compact_in_wire_order_and_reads_back)
{
    // Only four fields are set, so the expected text also pins the defaults, such as schema 1,
    // channel stable and kind panic. Optional fields left unset are written as null, not dropped,
    // and read back as nullopt.
    CrashReport report;
    report.app_version = "0.1.0";
    // The quotes and the line break have to be escaped on writing and restored on reading; the raw
    // string below shows them in their escaped form.
    report.message = "boom \"quoted\"\n  at a.cpp:1:2";
    report.install_id = "0190a6b2-7c3e-4d4f-8a1b-2c3d4e5f6a7b";
    report.reported_at = "2026-01-02T03:04:05Z";
    auto const written = render_crash_report(report);
    EXPECT_EQ(written,
              R"({"schema":1,"app_version":"0.1.0","channel":"stable","os":"linux","os_version":"unknown","arch":"x86_64",)"
              R"("kind":"panic","message":"boom \"quoted\"\n  at a.cpp:1:2","context":null,"log_tail":null,)"
              R"("install_id":"0190a6b2-7c3e-4d4f-8a1b-2c3d4e5f6a7b","reported_at":"2026-01-02T03:04:05Z"})");
    auto read = read_crash_report(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->message, report.message);
    EXPECT_EQ(read->install_id, report.install_id);
    EXPECT_EQ(read->log_tail, std::nullopt);
}

TEST(CrashReportForm, only_a_report_by_the_read_rules_is_read)
{
    // Holds every required key but stops before the closing brace, so a row can append keys and
    // close the object itself. Rows that need a different value for a key already in here spell
    // out the whole document, since a repeated key is refused in its own right.
    std::string const head = R"({"schema":1,"app_version":"v","channel":"beta","os":"linux","os_version":"x","arch":"x86_64","kind":"error","message":"m","reported_at":"t")";
    struct Case {
        char const* what;
        std::string text;
        bool reads;
    } const cases[] {
        { "optional keys absent", head + "}", true },
        { "optional keys present", head + R"(,"context":"c","log_tail":"l","install_id":null})", true },
        { "trailing white space", head + "} \n", true },
        { "an unknown key", head + R"(,"extra":1})", false },
        { "a key twice", head + R"(,"message":"again"})", false },
        { "a required key missing", R"({"schema":1})", false },
        { "a wrong type", head + R"(,"context":5})", false },
        { "a channel outside its values", R"({"schema":1,"app_version":"v","channel":"dev","os":"o","os_version":"x","arch":"a","kind":"panic","message":"m","reported_at":"t"})", false },
        { "an install id that is no UUID", head + R"(,"install_id":"nope"})", false },
        { "a negative schema", R"({"schema":-1,"app_version":"v","channel":"beta","os":"o","os_version":"x","arch":"a","kind":"panic","message":"m","reported_at":"t"})", false },
        { "not an object", "[1]", false },
        { "text after the document", head + "} x", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_crash_report(c.text).has_value(), c.reads) << c.what;
}

// A stored id is accepted with white space around it, and the file then keeps its exact bytes. Any
// other content leads to a new version 4 id, which is written without padding, so the file equals
// the returned text.
TEST(InstallId, a_valid_id_is_kept_and_anything_else_replaced)
{
    std::string const id = "0190a6b2-7c3e-4d4f-8a1b-2c3d4e5f6a7b";
    struct Case {
        char const* what;
        // With nullopt neither the folder nor the file is created, so that row also needs
        // obtain_install_id to make the folder.
        std::optional<std::string> content;
        bool kept;
    } const cases[] {
        { "surrounding white space", "\n  " + id + "\r\n", true },
        { "garbage", "not an id", false },
        { "empty", "", false },
        { "missing", std::nullopt, false },
    };
    for (auto const& c : cases) {
        // A new directory for each row, since an id stored by one row would otherwise be found by
        // the next.
        ward::testing::TempDir data;
        auto const folder = data.path / "reporter";
        if (c.content) {
            fs::create_directories(folder);
            write_text(folder / "install_id", *c.content);
        }
        auto obtained = obtain_install_id(folder);
        ASSERT_TRUE(obtained) << c.what;
        if (c.kept) {
            EXPECT_EQ(obtained->text(), id) << c.what;
            EXPECT_EQ(read_text(folder / "install_id"), *c.content) << c.what << ": not rewritten";
        } else {
            EXPECT_EQ(obtained->version(), 4) << c.what;
            EXPECT_EQ(read_text(folder / "install_id"), obtained->text()) << c.what;
        }
    }
}

TEST(InstallId, a_folder_that_cannot_be_made_gives_none)
{
    ward::testing::TempDir data;
    // A regular file already holds the name, so no directory can be created there, whatever rights
    // the test runs with.
    write_text(data.path / "reporter", "a file where the folder should be");
    EXPECT_EQ(obtain_install_id(data.path / "reporter"), std::nullopt);
}

TEST(PendingListing, oldest_first_and_equal_times_by_path)
{
    ward::testing::TempDir data;
    struct Entry {
        char const* name;
        std::int64_t seconds;
    } const entries[] { { "pending-c.json", 200 }, { "pending-b.json", 100 }, { "pending-a.json", 100 },
                        { "pending-.json", 50 }, { "PENDING-d.json", 10 }, { "pending-e.JSON", 10 }, { "pending-f.unsupported", 10 } };
    // The last three entries are older than all the others, so they would head the list if the
    // match ignored case or the suffix. Of the rest, a and b share time 100 and are written b
    // first, so only the tie-break by path puts a ahead.
    for (auto const& entry : entries) {
        auto const path = data.path / entry.name;
        write_text(path, "{}");
        set_mtime(path, entry.seconds);
    }
    EXPECT_EQ(list_pending_reports(data.path, pending_suffix),
              (std::vector<fs::path> { data.path / "pending-.json", data.path / "pending-a.json", data.path / "pending-b.json", data.path / "pending-c.json" }));
    EXPECT_TRUE(list_pending_reports(data.path / "missing", pending_suffix).empty());

    // The number says how many reports stay, not how many go: of the four listed, the three oldest
    // are deleted and c, at time 200, remains. The list is passed in the oldest-first order that
    // list_pending_reports gives.
    prune_oldest_reports(list_pending_reports(data.path, pending_suffix), 1);
    EXPECT_EQ(list_pending_reports(data.path, pending_suffix), (std::vector<fs::path> { data.path / "pending-c.json" }));
}

// The text is ID, VERSION_ID and kernel release joined by single spaces, and an absent part leaves
// no gap. Quotes around a value are dropped, and ID_LIKE is not taken for ID. In the last row
// "debian " takes 7 bytes and the ASCII part of the kernel text 56, which makes 63; the two-byte
// letter would cross the limit of 64, so it is left out whole.
TEST(OsVersion, os_release_and_kernel_release_make_the_text)
{
    struct Case {
        char const* os_release;
        char const* kernel;
        std::string expected;
    } const cases[] {
        { "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64", "debian 12 6.1.0-18-amd64" },
        { "ID=arch\n", "6.9.1", "arch 6.9.1" },
        { "", "6.1.0", "6.1.0" },
        { "", "", "unknown" },
        { "ID_LIKE=debian\nID=ubuntu\n", "", "ubuntu" },
        // 64 bytes would end inside the "é".
        { "ID=debian\n", "x123456789x123456789x123456789x123456789x123456789x12345\xC3\xA9z", "debian x123456789x123456789x123456789x123456789x123456789x12345" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(os_version_from(c.os_release, c.kernel), c.expected) << c.os_release << c.kernel;
}

} // namespace
} // namespace hostwarden::reporter

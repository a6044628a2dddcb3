/*
 * Exercises the removal of one retired file, mcp/settings.json below the data folder, on real
 * directories. Each test builds a layout under a fresh temporary root, starts a log capture, calls
 * the cleanup, and then checks the log, the disk or both. The tests get no result from the call,
 * so a warning with its error and path fields is what tells a refusal from a file that was never
 * there. A table covers the layouts that are passed over or refused, and separate tests cover the
 * removal itself, repeated starts and a link in place of the file.
 */
#include <hostwarden/startup/retired_cleanup.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <ward/rt/log.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace retired_cleanup_test {

namespace fs = std::filesystem;
namespace log = ward::rt::log;
using hostwarden::startup::remove_retired_mcp_leftovers;
using ward::testing::names_in;
using ward::testing::read_text;
using ward::testing::TempDir;
using ward::testing::write_text;

constexpr char warning[] = "retired customer MCP settings could not be removed; retrying next launch";
constexpr char link_or_wrong_kind[] = "the retired settings path crosses a reparse point or wrong-kind component";

// The walk refuses every link on the path, so the tests' root must not sit behind one itself.
struct Root {
    TempDir dir { "retired-cleanup" };
    // Initialised from dir, so dir has to be declared first. canonical needs an existing folder
    // and resolves links in the temporary location, which the cleanup would otherwise report in
    // each case.
    fs::path path = fs::canonical(dir.path);
};

// Picks events by their exact message and returns copies. Other events are passed over, so a test
// that demands silence has to look at the capture itself.
std::vector<log::Event> cleanup_warnings(log::Capture const& capture)
{
    std::vector<log::Event> out;
    for (auto const& event : capture.events())
        if (event.message == warning)
            out.push_back(event);
    return out;
}

struct Case {
    char const* name;
    std::function<fs::path(fs::path const& root)> arrange; // Returns the data folder.
    std::string error;                                      // Empty: nothing may be logged.
};

TEST(RetiredCleanup, each_layout_is_left_silently_or_reported_with_its_reason)
{
    // The silent cases are those where a component is simply missing and nothing on the way is a
    // link or of the wrong kind. A link is refused even when no file lies behind it, because each
    // component is judged on the way down and not just the file at the end.
    std::vector<Case> const cases {
        { "a data folder that never had the feature", [](fs::path const& root) {
             fs::create_directories(root / "data");
             return root / "data";
         }, "" },
        { "an mcp folder without the file", [](fs::path const& root) {
             fs::create_directories(root / "data" / "mcp");
             return root / "data";
         }, "" },
        { "a data folder that does not exist", [](fs::path const& root) { return root / "missing" / "data"; }, "" },
        { "a data folder reached through a symbolic link, without a file", [](fs::path const& root) {
             fs::create_directories(root / "real" / "mcp");
             fs::create_directory_symlink(root / "real", root / "data");
             return root / "data";
         }, link_or_wrong_kind },
        { "a parent of the data folder that is a symbolic link", [](fs::path const& root) {
             // The link sits above the data folder, so a look at the data folder and mcp alone
             // would miss it. The real file behind it shows that the refusal comes from the link
             // and not from a missing file.
             fs::create_directories(root / "real" / "data" / "mcp");
             write_text(root / "real" / "data" / "mcp" / "settings.json", "{}");
             fs::create_directory_symlink(root / "real", root / "profile");
             return root / "profile" / "data";
         }, link_or_wrong_kind },
        { "an mcp folder that is a symbolic link", [](fs::path const& root) {
             fs::create_directories(root / "elsewhere");
             write_text(root / "elsewhere" / "settings.json", "{}");
             fs::create_directories(root / "data");
             fs::create_directory_symlink(root / "elsewhere", root / "data" / "mcp");
             return root / "data";
         }, link_or_wrong_kind },
        { "an mcp that is a file", [](fs::path const& root) {
             write_text(root / "data" / "mcp", "not a folder");
             return root / "data";
         }, link_or_wrong_kind },
        { "a folder named settings.json", [](fs::path const& root) {
             // The name is right but the kind is wrong, which gives the same error as a link.
             fs::create_directories(root / "data" / "mcp" / "settings.json");
             return root / "data";
         }, link_or_wrong_kind },
        { "an empty data folder path", [](fs::path const&) { return fs::path {}; }, "settings path has no root" },
        { "a relative data folder", [](fs::path const&) { return fs::path { "data" }; }, "settings path has no root" },
        { "a current-folder component", [](fs::path const& root) {
             fs::create_directories(root / "data" / "mcp");
             // Joining paths does not normalise them, so the dot reaches the cleanup as a
             // component of its own.
             return root / "." / "data";
         }, "settings path contains a non-normal component" },
        { "a parent-folder component", [](fs::path const& root) {
             fs::create_directories(root / "data" / "mcp");
             // Read as text this is the data folder again, but behind a link ".." can lead
             // elsewhere, so it is refused rather than folded away.
             return root / "data" / ".." / "data";
         }, "settings path contains a non-normal component" },
        { "a component longer than a name may be", [](fs::path const& root) {
             // One more than the 255 that common file systems allow for a single name. The folder
             // is not created, and since a missing folder is otherwise silent, the length has to
             // be reported ahead of that.
             return root / std::string(256, 'n');
         }, "settings name is too long" },
    };

    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        Root root;
        auto const data_folder = test.arrange(root.path);
        // Starts after the layout is built, so only the cleanup's own events are counted.
        log::Capture capture;
        remove_retired_mcp_leftovers(data_folder);

        auto const warnings = cleanup_warnings(capture);
        if (test.error.empty()) {
            // Silence means no event of whatever level or wording, not just the absence of the
            // warning.
            EXPECT_TRUE(capture.events().empty());
            continue;
        }
        // Fatal because the lines below index the first warning; a wrong count ends the whole
        // test, not just this case.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        EXPECT_EQ(warnings[0].target, "hostwarden_lib");
        EXPECT_EQ(warnings[0].field("error"), test.error);
        // The path is reported as it was given, dots included. For the empty data folder it is
        // just mcp/settings.json.
        EXPECT_EQ(warnings[0].field("path"), (data_folder / "mcp" / "settings.json").string());
    }
}

TEST(RetiredCleanup, removes_the_settings_file_and_keeps_its_folder_and_siblings)
{
    Root root;
    auto const mcp = root.path / "data" / "mcp";
    write_text(mcp / "settings.json", R"({"pairing":"x"})");
    // The sibling proves that one file is deleted by name: a recursive removal of the folder would
    // take this one too.
    write_text(mcp / "notes.txt", "keep");

    log::Capture capture;
    remove_retired_mcp_leftovers(root.path / "data");
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(names_in(mcp), std::vector<std::string> { "notes.txt" });

    // Nothing is left, so the next start is silent too.
    remove_retired_mcp_leftovers(root.path / "data");
    EXPECT_TRUE(capture.events().empty());
}

TEST(RetiredCleanup, a_data_folder_behind_a_link_is_reported_at_every_start_and_its_file_stays)
{
    Root root;
    write_text(root.path / "real" / "mcp" / "settings.json", "{}");
    fs::create_directory_symlink(root.path / "real", root.path / "data");

    // One capture spans both calls, so two warnings mean one for each; a refusal is not remembered
    // from one start to the next.
    log::Capture capture;
    remove_retired_mcp_leftovers(root.path / "data");
    remove_retired_mcp_leftovers(root.path / "data");
    EXPECT_EQ(cleanup_warnings(capture).size(), 2u);
    EXPECT_TRUE(fs::exists(root.path / "real" / "mcp" / "settings.json"));
}

TEST(RetiredCleanup, a_link_named_settings_json_is_reported_and_neither_it_nor_its_target_is_deleted)
{
    Root root;
    write_text(root.path / "target.json", "precious");
    fs::create_directories(root.path / "data" / "mcp");
    // Only the last component is a link here, and its target lies outside the data folder.
    // Deleting the link and deleting through it would be different mistakes, so both ends are
    // checked afterwards.
    fs::create_symlink(root.path / "target.json", root.path / "data" / "mcp" / "settings.json");

    log::Capture capture;
    remove_retired_mcp_leftovers(root.path / "data");

    auto const warnings = cleanup_warnings(capture);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), link_or_wrong_kind);
    // is_symlink looks at the link itself, whereas exists would follow it and answer for the
    // target.
    EXPECT_TRUE(fs::is_symlink(root.path / "data" / "mcp" / "settings.json"));
    EXPECT_EQ(read_text(root.path / "target.json"), "precious");
}

} // namespace retired_cleanup_test

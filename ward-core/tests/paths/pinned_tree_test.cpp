// The pinned walk: what it refuses while walking, and what a later open of a listed file refuses once the tree
// changed under it. A pipe planted under a listed name must not hang the open.

#include <gtest/gtest.h>
#include <ward/core/paths/pinned_tree.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::core::paths {
namespace {

namespace fs = std::filesystem;
using ward::testing::write_text;

// A small world: two files at the top, two in Players.
void write_world(fs::path const& root)
{
    // The texts have known lengths that later checks of st_size count on: "level" is five bytes
    // and "a" is one.
    write_text(root / "Level.sav", "level");
    write_text(root / "LevelMeta.sav", "meta");
    write_text(root / "Players" / "a.sav", "a");
    write_text(root / "Players" / "b.sav", "b");
}

std::size_t index_of(PinnedTree const& tree, std::string_view relative)
{
    for (std::size_t i = 0; i < tree.entries().size(); ++i)
        if (tree.entries()[i].relative == relative)
            return i;
    // Records the failure without leaving the test, as a fatal assertion cannot be used in a
    // function that returns a value. The index 0 that follows only lets the caller go on.
    ADD_FAILURE() << relative << " was not listed";
    return 0;
}

// Takes each entry the walk offers, so that a planted link or pipe is met and judged instead of
// being passed over.
Visit take_all(TreeEntry const&, int) { return Visit::Take; }

// The small world written under `root` and walked whole.
TreeOr<PinnedTree> walked_world(fs::path const& root)
{
    write_world(root);
    auto tree = PinnedTree::open(root);
    if (!tree)
        return tree;
    // A walk has another success type than the tree, so its error is wrapped again to be returned
    // from here.
    if (auto walked = tree->walk(take_all); !walked)
        return std::unexpected(walked.error());
    return tree;
}

TEST(PinnedTree, refuses_links_and_pipes_where_they_are_taken_and_lists_the_rest_in_byte_order)
{
    struct Row {
        std::string_view name;
        std::function<void(fs::path const&)> plant;
        TreeFaultKind kind;
        std::string_view relative;
    };
    // The first link leads to an existing folder and the second to nothing, yet both are reported
    // as Link: the entry itself is judged, not what it points to.
    Row const rows[] {
        { "a link to a folder", [](fs::path const& root) { fs::create_directory_symlink("/", root / "Players" / "escape"); }, TreeFaultKind::Link, "Players/escape" },
        { "a dangling link", [](fs::path const& root) { fs::create_symlink(root / "gone", root / "Players" / "c.sav"); }, TreeFaultKind::Link, "Players/c.sav" },
        { "a pipe", [](fs::path const& root) { ASSERT_EQ(::mkfifo((root / "Level.sav.pipe").c_str(), 0600), 0); }, TreeFaultKind::NotRegular, "Level.sav.pipe" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ward::testing::TempDir temp { "pinned-tree" };
        write_world(temp.path);
        row.plant(temp.path);
        auto tree = PinnedTree::open(temp.path);
        // Opening succeeds with the plant already in place, because the refusal belongs to the
        // walk that reaches it.
        ASSERT_TRUE(tree);
        auto walked = tree->walk(take_all);
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().kind, row.kind);
        EXPECT_EQ(walked.error().relative, row.relative);
    }

    ward::testing::TempDir temp { "pinned-tree" };
    write_world(temp.path);
    auto tree = PinnedTree::open(temp.path);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->walk(take_all));
    std::vector<std::string> listed;
    for (auto const& entry : tree->entries())
        listed.push_back(entry.relative);
    // The order is that of the bytes in the names: '.' is 0x2E and 'M' is 0x4D, so Level.sav comes
    // before LevelMeta.sav. A folder is listed before what it holds.
    EXPECT_EQ(listed, (std::vector<std::string> { "Level.sav", "LevelMeta.sav", "Players", "Players/a.sav", "Players/b.sav" }));

    // The link stands beside the temporary folder, not in it, so it is removed by hand right after
    // the open, before an assertion could end the test and leave it behind.
    auto linked_root = temp.path.parent_path() / (temp.path.filename().string() + ".link");
    fs::create_directory_symlink(temp.path, linked_root);
    auto through_link = PinnedTree::open(linked_root);
    fs::remove(linked_root);
    ASSERT_FALSE(through_link);
    // The root is held to the same rule as the entries: a link is refused even when it leads to a
    // real folder.
    EXPECT_EQ(through_link.error().kind, TreeFaultKind::Link);
}

TEST(PinnedTree, a_listed_file_is_opened_only_while_it_and_every_folder_above_it_are_the_ones_listed)
{
    struct Row {
        std::string_view name;
        std::function<void(fs::path const&)> change;
        std::string_view opened;
        std::string_view changed; // The entry the refusal names; empty when the open succeeds.
    };
    // Each change happens after the walk. Where Players is exchanged, a file b.sav still exists
    // under the same path, so opening by path would succeed with the wrong content; the refusal
    // names the folder, as it is the first part of the path that differs. Moving the old folder
    // aside instead of deleting it keeps its inode in use, so the new one cannot receive the same
    // number.
    Row const rows[] {
        { "nothing changed", [](fs::path const&) {}, "Players/b.sav", "" },
        { "the folder swapped for a link to a lookalike",
          [](fs::path const& root) {
              write_text(root.parent_path() / (root.filename().string() + ".vault") / "b.sav", "the operator's");
              fs::rename(root / "Players", root / "Players.old");
              fs::create_directory_symlink(root.parent_path() / (root.filename().string() + ".vault"), root / "Players");
          },
          "Players/b.sav", "Players" },
        { "the folder replaced by another real folder",
          [](fs::path const& root) {
              fs::rename(root / "Players", root / "Players.old");
              write_text(root / "Players" / "b.sav", "another");
          },
          "Players/b.sav", "Players" },
        // Renamed over it while it still stands, so the new file cannot reuse its inode number.
        { "the file replaced by another file", [](fs::path const& root) { write_text(root / "Players" / "b.new", "another"); fs::rename(root / "Players" / "b.new", root / "Players" / "b.sav"); },
          "Players/b.sav", "Players/b.sav" },
        { "the file replaced by a pipe, which must not hang the open",
          [](fs::path const& root) {
              fs::remove(root / "Level.sav");
              ASSERT_EQ(::mkfifo((root / "Level.sav").c_str(), 0600), 0);
          },
          "Level.sav", "Level.sav" },
        { "the file replaced by a link to itself elsewhere", [](fs::path const& root) { fs::rename(root / "Level.sav", root / "moved.sav"); fs::create_symlink(root / "moved.sav", root / "Level.sav"); },
          "Level.sav", "Level.sav" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ward::testing::TempDir temp { "pinned-tree" };
        auto const root = temp.path / "world";
        // The list has to be made before the change, as it is what the later open compares with.
        auto tree = walked_world(root);
        ASSERT_TRUE(tree);
        row.change(root);
        // Starts empty for each row, so no folder from an earlier open can stand in for the one on
        // disk.
        PinnedTree::HeldFolder nothing_held;
        struct stat info {};
        auto opened = tree->open_file(index_of(*tree, row.opened), nothing_held, info);
        auto verified = tree->verify_folders();
        if (row.changed.empty()) {
            ASSERT_TRUE(opened);
            // Reads through the descriptor that was returned, not through the path, so the check
            // is about the file that was really opened.
            EXPECT_EQ(ward::testing::read_text("/proc/self/fd/" + std::to_string(opened->get())), "b");
            EXPECT_TRUE(verified);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, TreeFaultKind::Changed);
        EXPECT_EQ(opened.error().relative, row.changed);
        // Only an exchanged folder is expected to fail this check. Where a file was replaced, the
        // folders above it are still the ones listed.
        if (row.changed == "Players") {
            ASSERT_FALSE(verified) << "a swapped folder is found by the check after the walk too";
            EXPECT_EQ(verified.error().relative, "Players");
        }
    }
}

// Files opened one after another through a held folder: a swap of that folder after its first file was opened
// cannot lead the next open anywhere else, and the check after the walk finds it; a file elsewhere opens the
// folders from the root again.
TEST(PinnedTree, a_held_folder_opens_its_next_file_from_the_folder_listed_and_the_check_after_finds_it_swapped)
{
    ward::testing::TempDir temp { "pinned-tree" };
    auto const root = temp.path / "world";
    auto tree = walked_world(root);
    ASSERT_TRUE(tree);
    // Passed to each open below, so the folder of one file carries over to the next; the results
    // depend on the order of these calls.
    PinnedTree::HeldFolder held;
    struct stat info {};
    auto first = tree->open_file(index_of(*tree, "Players/a.sav"), held, info);
    ASSERT_TRUE(first);
    EXPECT_EQ(info.st_size, 1);

    auto const vault = temp.path / "vault";
    write_text(vault / "b.sav", "the operator's");
    // An open descriptor refers to the folder and not to its name, so moving the folder away does
    // not disturb the one held. The link then takes over the old name, with a b.sav of its own
    // behind it.
    fs::rename(root / "Players", temp.path / "listed-players");
    fs::create_directory_symlink(vault, root / "Players");

    auto next = tree->open_file(index_of(*tree, "Players/b.sav"), held, info);
    ASSERT_TRUE(next) << "the held folder is the one listed, wherever it stands now";
    // "b" comes from the folder that was listed; "the operator's" would mean that the open had
    // followed the link.
    EXPECT_EQ(ward::testing::read_text("/proc/self/fd/" + std::to_string(next->get())), "b");
    auto verified = tree->verify_folders();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, TreeFaultKind::Changed);
    EXPECT_EQ(verified.error().relative, "Players");

    // Level.sav lies directly in the root, so this open moves away from Players. That sets up the
    // last step, where the same b.sav that opened a moment ago is refused.
    auto elsewhere = tree->open_file(index_of(*tree, "Level.sav"), held, info);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(info.st_size, 5);
    auto back_in_players = tree->open_file(index_of(*tree, "Players/b.sav"), held, info);
    ASSERT_FALSE(back_in_players) << "away from the held folder, the folders are opened from the root and judged again";
    EXPECT_EQ(back_in_players.error().kind, TreeFaultKind::Changed);
    EXPECT_EQ(back_in_players.error().relative, "Players");
}

TEST(PinnedTree, names_a_zip_member_cannot_carry_are_told_apart)
{
    // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
    // and the letter b is one. In the last name 0x1f is the cause, since 0x7f alone is accepted
    // below.
    for (std::string_view name : { std::string_view { "a\x1b" "b" }, std::string_view { "\x07" }, std::string_view { "x\x01" }, std::string_view { "\x7f\x1f" } })
        EXPECT_TRUE(has_unarchivable_control_byte(name)) << name;
    // Tab, line feed and carriage return are the control bytes that pass. The accented letters are
    // bytes of 0x80 and above in UTF-8, which a comparison of signed chars with 0x20 would wrongly
    // count as control bytes.
    for (std::string_view name : { "plain.sav", "tab\there", "line\nfeed", "carriage\rreturn", "\x7f", "ünïcode" })
        EXPECT_FALSE(has_unarchivable_control_byte(name)) << name;
}

} // namespace
} // namespace ward::core::paths

/*
 * Checks on a real temporary folder that a rename onto an existing name is refused with
 * file_exists, and that a rename to a free name moves the folder. The steps share one folder tree,
 * so their order matters.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/testing/temp_dir.h>

namespace fs = std::filesystem;
using ward::rt::rename_no_replace;

TEST(RenameNoReplace, refuses_an_existing_folder_or_file_and_leaves_both_alone)
{
    ward::testing::TempDir data { "ward-rt-rename" };
    fs::create_directories(data.path / "a");
    fs::create_directories(data.path / "empty");
    std::ofstream { data.path / "file" } << "kept";

    // Plain rename(2) would replace the empty folder silently.
    EXPECT_EQ(rename_no_replace(data.path / "a", data.path / "empty"), std::errc::file_exists);
    EXPECT_EQ(rename_no_replace(data.path / "a", data.path / "file"), std::errc::file_exists);
    EXPECT_TRUE(fs::is_directory(data.path / "a"));
    EXPECT_EQ(*ward::rt::read_file(data.path / "file"), "kept");

    // An empty error converts to false, so this expects success.
    EXPECT_FALSE(rename_no_replace(data.path / "a", data.path / "c"));
    EXPECT_TRUE(fs::is_directory(data.path / "c"));
    EXPECT_FALSE(fs::exists(data.path / "a"));
    // "a" became "c" above, so now the source is what is missing.
    EXPECT_EQ(rename_no_replace(data.path / "a", data.path / "d"), std::errc::no_such_file_or_directory);
}

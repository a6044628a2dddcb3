/*
 * Checks how a free name is chosen under a folder: the bare name first, then suffixes from -2 up
 * to -1000, and an error once all of these are taken. Names are occupied by real entries in a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <ward/core/save/free_name.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::testing;
namespace fs = std::filesystem;

TEST(FreeName, takes_the_first_name_nothing_holds)
{
    TempDir temp;
    EXPECT_EQ(save::free_name_under(temp.path, "w").value(), temp / "w");
    write_text(temp / "w", "");
    fs::create_directory_symlink(temp / "nowhere", temp / "w-2"); // A dangling link holds its name too.
    EXPECT_EQ(save::free_name_under(temp.path, "w").value(), temp / "w-3");
}

TEST(FreeName, fails_when_all_thousand_candidates_are_taken)
{
    TempDir temp;
    write_text(temp / "w", "");
    for (int n = 2; n <= 1000; ++n)
        write_text(temp / fmt::format("w-{}", n), "");
    auto name = save::free_name_under(temp.path, "w");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), fmt::format("io error: no free name left for w under {}", temp.path.string()));
    // Freeing just the last candidate proves that the search reaches 1000 before giving up.
    fs::remove(temp / "w-1000");
    EXPECT_EQ(save::free_name_under(temp.path, "w").value(), temp / "w-1000");
}

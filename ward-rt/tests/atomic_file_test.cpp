#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/rt/atomic_file.h>

namespace fs = std::filesystem;

TEST(AtomicFile, replaces_the_target_with_the_asked_mode_and_leaves_no_temporary)
{
    auto dir = fs::temp_directory_path() / ("ward-rt-atomic-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto target = dir / "app.json";
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "old"));
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "new", { .mode = 0600 }));
    EXPECT_EQ(*ward::rt::read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "app.json.tmp"));

    auto missing = ward::rt::write_file_atomically(dir / "no-such-dir" / "x", "y");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
    fs::remove_all(dir);
}

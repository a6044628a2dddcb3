#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/diskspace/free_bytes.h>
#include <sys/statvfs.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace free_bytes_test {

namespace fs = std::filesystem;
using hostwarden::diskspace::free_bytes;

std::uint64_t statvfs_free(fs::path const& path)
{
    struct statvfs volume { };
    EXPECT_EQ(::statvfs(path.c_str(), &volume), 0) << path;
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// A figure another process may move between two readings: the measurement lies between them.
void expect_between(std::optional<std::uint64_t> measured, std::uint64_t before, std::uint64_t after, std::string_view what)
{
    ASSERT_TRUE(measured) << what;
    EXPECT_GE(*measured, std::min(before, after)) << what;
    EXPECT_LE(*measured, std::max(before, after)) << what;
}

// A relative path names no place, so nothing is measured; a folder not made yet measures its nearest existing
// ancestor, through a file in the way as well.
TEST(FreeBytes, a_folder_not_made_yet_measures_its_nearest_existing_ancestor)
{
    ward::testing::TempDir dir { "free-bytes" };
    ward::testing::write_text(dir / "file", "x");
    EXPECT_EQ(free_bytes("relative/servers/alpha"), std::nullopt);
    EXPECT_EQ(free_bytes(""), std::nullopt);
    for (auto const& folder : { dir.path, dir / "servers" / "alpha", dir / "file" / "alpha", dir / "servers" / ".." / "x" }) {
        auto const before = statvfs_free(dir.path);
        auto const measured = free_bytes(folder);
        expect_between(measured, before, statvfs_free(dir.path), folder.string());
    }
}

// The download lands where the folder's link or mount leads: that volume is measured, never the root's.
TEST(FreeBytes, a_folder_linked_onto_another_volume_measures_that_volume)
{
    ward::testing::TempDir root { "free-bytes-root" };
    fs::path const other = "/dev/shm";
    if (!fs::is_directory(other))
        GTEST_SKIP() << "no second file system at /dev/shm";
    struct statvfs a { }, b { };
    ASSERT_EQ(::statvfs(root.path.c_str(), &a), 0);
    ASSERT_EQ(::statvfs(other.c_str(), &b), 0);
    if (a.f_fsid == b.f_fsid)
        GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
    fs::create_directory_symlink(other, root / "alpha");
    auto const before = statvfs_free(other);
    auto const measured = free_bytes(root / "alpha" / "not-yet" / "made");
    expect_between(measured, before, statvfs_free(other), "through the link");
}

TEST(FreeBytes, the_install_check_refuses_below_fifteen_gib_with_rounded_figures)
{
    std::uint64_t const gib = std::uint64_t { 1 } << 30;
    struct Case {
        std::optional<std::uint64_t> free;
        std::optional<std::string> refusal;
    };
    auto const sentence = [](std::string_view free) {
        return fmt::format("Not enough free disk space to install here: {} free, but a Palworld dedicated server needs roughly 15.0 GB for the "
                           "download and its own working files. Free up space, or choose a different install root.",
                           free);
    };
    Case const cases[] {
        { 16106127360, std::nullopt },
        { 16106127359, sentence("15.0 GB") },
        { 9 * gib + gib * 4 / 10, sentence("9.4 GB") },
        { 0, sentence("0 bytes") },
        { 700 * 1048576, sentence("700.0 MB") },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        auto probe = [&](fs::path const&) { return c.free; };
        EXPECT_EQ(hostwarden::diskspace::check_install_free_space("/srv/x", probe), c.refusal) << (c.free ? *c.free : 0);
    }
}

} // namespace free_bytes_test

/*
 * Tests the unpacking of a steamcmd archive: which entries are accepted, what lands on disk, and
 * which limits stop the work. Archives are built in memory, unpacked into a temporary folder, and
 * judged by the returned error and by the files left behind. Refusals are matched on message text,
 * so rewording an error in the extractor means changing these tests too. Two shared helpers list
 * and read the result, and a flag that stays false stands in wherever cancelling is not the
 * subject.
 */
#include "archive_builder.h"
#include <ward/testing/temp_dir.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <ward/steam/download/extract.h>

using namespace ward::steam;
using ward::steam::testing::ArchiveBuilder;
using ward::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> const never { false };

// The default cap of 1 MiB is far above the few bytes in most of these archives, so only tests
// that pass their own cap are about the byte limit.
SteamOr<void> extract(std::vector<std::byte> const& bytes, fs::path const& root, std::uint64_t cap = 1 << 20)
{
    return extract_archive(bytes, root, cap, never);
}

std::string read(fs::path const& path)
{
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// Everything below the root, as relative names.
std::vector<std::string> tree(fs::path const& root)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list. Sorting also puts a folder before its contents.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ExtractArchive, unpacks_files_and_folders_and_marks_only_program_files_executable)
{
    // The root sits one level below the temporary folder, so the listing covers the root alone.
    TempDir outside;
    auto root = outside.path / "root";
    fs::create_directories(root);
    // The stored modes are chosen to disagree with the expected ones: both program files are
    // stored as 0644 and the library as 0755. The name a//b.txt has an empty component and no
    // folder entry of its own.
    auto archive = ArchiveBuilder {}
                       .file("steamcmd.sh", "#!/bin/sh\n", 0644)
                       .directory("linux32/")
                       .file("linux32/steamcmd", "ELF", 0644)
                       .file("linux32/libstdc++.so.6", "lib", 0755)
                       .file("a//b.txt", "b")
                       .finish();
    ASSERT_TRUE(extract(archive, root).has_value());
    // The doubled slash collapses to a/b.txt, and the folder a is created although the archive
    // never lists it.
    EXPECT_EQ(tree(root), (std::vector<std::string> { "a", "a/b.txt", "linux32", "linux32/libstdc++.so.6", "linux32/steamcmd", "steamcmd.sh" }));
    EXPECT_EQ(read(root / "linux32" / "steamcmd"), "ELF");
    auto mode = [](fs::path const& p) { struct stat st {}; ::stat(p.c_str(), &st); return st.st_mode & 0777; };
    // The mode follows from the file and not from the archive: 0644 becomes 0755 for the two
    // programs, and 0755 becomes 0644 for the library.
    EXPECT_EQ(mode(root / "steamcmd.sh"), 0755u);
    EXPECT_EQ(mode(root / "linux32" / "steamcmd"), 0755u);
    EXPECT_EQ(mode(root / "linux32" / "libstdc++.so.6"), 0644u);
}

// Checks names directly with validate_entry_path, so no archive is built and nothing is written.
// The table has refused names first and near misses last.
TEST(ExtractArchive, entry_names_table)
{
    struct Case {
        std::string name;
        std::string expected_start; // Empty: accepted.
    };
    // This prefix is shared by both kinds of refusal, whatever the variable's name suggests.
    std::string const not_normalized = "the steamcmd archive entry ";
    // The accepted rows mark the edges of the rules. Device names are matched whole and with
    // digits 1 to 9, so com1 is refused while com0, com10 and console.txt pass. A dot component is
    // refused at the start of a path but accepted in the middle, as in a/./b.
    Case const cases[] {
        { "../steamcmd.sh", "is not a relative, normalized path" },
        { "/steamcmd.sh", "is not a relative, normalized path" },
        { "C:/steamcmd.sh", "is not a relative, normalized path" },
        { "./steamcmd.sh", "is not a relative, normalized path" },
        { "a/../../b", "is not a relative, normalized path" },
        { "\\\\server\\share\\x", "is not a relative, normalized path" },
        { "a\\..\\b", "is not a relative, normalized path" },
        { "CON", "has a Windows-ambiguous path component" },
        { "nul.txt", "has a Windows-ambiguous path component" },
        { "Aux.tar.gz", "has a Windows-ambiguous path component" },
        { "com1", "has a Windows-ambiguous path component" },
        { "lpt9.log", "has a Windows-ambiguous path component" },
        { "readme.", "has a Windows-ambiguous path component" },
        { "trailing ", "has a Windows-ambiguous path component" },
        { "data:stream", "has a Windows-ambiguous path component" },
        { "com0", "" },
        { "com10", "" },
        { "console.txt", "" },
        { "conx", "" },
        { "a/./b", "" },
    };
    for (auto const& c : cases) {
        auto result = validate_entry_path(c.name);
        if (c.expected_start.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        // The full message is rebuilt from its parts. For CON it reads "the steamcmd archive entry
        // CON has a Windows-ambiguous path component and was refused"; the ending belongs only to
        // reasons that start with "has".
        EXPECT_EQ(result.error().message, not_normalized + c.name + " " + c.expected_start + (c.expected_start.starts_with("has") ? " and was refused" : "")) << c.name;
    }
    // An empty name is tested apart from the table because its message has no name to quote.
    EXPECT_EQ(validate_entry_path("").error().message, "the steamcmd archive contains an empty entry path");
}

TEST(ExtractArchive, unsafe_entries_are_refused_and_nothing_lands_outside_the_root)
{
    struct Case {
        std::string label;
        std::vector<std::byte> archive;
        std::string message_start;
    };
    // In the symlink case the link entry itself is refused, so the file that would be written
    // through it is never reached. The hard link, file-then-folder and duplicate cases start with
    // a valid entry, so they fail on the second one.
    Case const cases[] {
        { "parent escape", ArchiveBuilder {}.file("../escape.txt", "x").finish(), "the steamcmd archive entry ../escape.txt is not" },
        { "absolute", ArchiveBuilder {}.file("/tmp/escape.txt", "x").finish(), "the steamcmd archive entry /tmp/escape.txt is not" },
        { "symlink", ArchiveBuilder {}.symlink("link", "..").file("link/escape.txt", "x").finish(), "the steamcmd archive entry link is a link" },
        { "hardlink", ArchiveBuilder {}.file("a", "x").hardlink("b", "a").finish(), "the steamcmd archive entry b is a link" },
        { "fifo", ArchiveBuilder {}.fifo("pipe").finish(), "the steamcmd archive entry pipe is a link" },
        { "file then folder", ArchiveBuilder {}.file("bin", "x").file("bin/tool.so", "y").finish(), "the steamcmd archive entry traverses a non-directory or link at " },
        { "duplicate", ArchiveBuilder {}.file("steamcmd.sh", "1").file("steamcmd.sh", "2").finish(), "failed to create steamcmd archive entry " },
    };
    for (auto const& c : cases) {
        TempDir outside;
        auto root = outside.path / "root";
        fs::create_directories(root);
        auto result = extract(c.archive, root);
        ASSERT_FALSE(result.has_value()) << c.label;
        // Only the start is compared, since some messages go on with a path that differs from run
        // to run.
        EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.label << ": " << result.error().message;
        // After sorting, "root" comes before "root/...", so anything else in front would be a
        // stray file.
        EXPECT_EQ(tree(outside.path).front(), "root") << c.label;
        // Files inside the root are allowed here, because entries before the refused one may
        // already be unpacked.
        for (auto const& name : tree(outside.path))
            EXPECT_TRUE(name == "root" || name.starts_with("root/")) << c.label << " wrote " << name;
    }
}

TEST(ExtractArchive, entry_cap_is_checked_before_anything_is_written)
{
    // NB: g++ 12 at -O3 reports a false -Wrestrict in this concatenation (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    auto build = [](std::size_t count) {
        // The entries are empty files with distinct names, so only their number can cause a
        // refusal.
        ArchiveBuilder builder;
        for (std::size_t i = 0; i < count; ++i)
            builder.file("f" + std::to_string(i), "");
        return builder.finish();
    };
#pragma GCC diagnostic pop
    TempDir ok;
    // 4096 entries is the largest accepted count, and 4097 is the first one refused.
    EXPECT_TRUE(extract(build(4096), ok.path).has_value());
    TempDir refused;
    auto result = extract(build(4097), refused.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
        "the steamcmd archive contains 4097 files, over the 4096-file cap; a genuine SteamCMD download is a handful of "
        "files, so this archive was refused rather than unpacked");
    // An empty folder shows that the count was checked ahead of the first write, not while
    // unpacking.
    EXPECT_TRUE(fs::is_empty(refused.path));
}

TEST(ExtractArchive, the_byte_cap_is_shared_by_all_entries)
{
    TempDir exact;
    // 600 + 400 is exactly the cap of 1000 and passes. 600 + 401 is one byte over, although each
    // entry alone is well below the cap, so the limit must apply to the running total.
    auto fits = ArchiveBuilder {}.zeros("a", 600).zeros("b", 400).finish();
    EXPECT_TRUE(extract(fits, exact.path, 1000).has_value());

    auto over = ArchiveBuilder {}.zeros("a", 600).zeros("b", 401).finish();
    TempDir refused;
    auto result = extract(over, refused.path, 1000);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("the steamcmd archive expands to more than the 1000-byte extraction cap"));
}

TEST(ExtractArchive, garbage_is_not_an_archive)
{
    TempDir root;
    std::vector<std::byte> garbage(100, std::byte { 0x42 });
    auto result = extract(garbage, root.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SteamError::Kind::Download);
    // Either message is accepted, because libarchive may reject the bytes when the archive is
    // opened or when the first entry is read.
    EXPECT_TRUE(result.error().message.starts_with("invalid steamcmd archive: ") || result.error().message.starts_with("failed to read steamcmd archive entry: "))
        << result.error().message;
}

TEST(ExtractArchive, a_set_cancel_flag_stops_a_long_entry)
{
    // 64 MiB of zeros compress to far less than the builder's buffer, while unpacking them takes
    // many blocks. That leaves work to be interrupted after the first one.
    auto archive = ArchiveBuilder {}.zeros("big", 64 << 20).finish();
    TempDir root;
    std::atomic<bool> cancel { false };
    // The flag is set once the first block is on disk: the same moment on a fast or a loaded machine.
    auto cancel_after_first_block = [&](std::uint64_t) { cancel = true; };
    // The cap of 2 GiB is above the entry's 64 MiB, so the byte limit cannot be what ends the
    // extraction.
    auto result = extract_archive(archive, root.path, 1ull << 31, cancel, cancel_after_first_block);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the SteamCMD extraction was cancelled");
    // The partly written file stays in place, and its size below 64 MiB proves that the extraction
    // stopped early. A missing file would make file_size throw.
    EXPECT_LT(fs::file_size(root.path / "big"), std::uintmax_t { 64 << 20 });
}

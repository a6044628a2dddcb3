// The read-back of a new archive, which creation runs while it writes and flushes the archive: one flipped byte
// anywhere in the file (a stored member, a deflated one, a large one read in pieces, the length of a stored block,
// a local header, the central directory) fails it, naming the member; its outcome stands only for the very file it
// read; several large members are read in pieces side by side, and one that deflates far reads back intact; small
// members read together with one call are each judged on their own; where the page cache keeps a page it is told
// to drop, the archive is read around it; a new archive goes to the disk and is read back around the page cache.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include "backup/archive_fixture.h"
#include "backup/disk_read_back.h"
#include "backup/member_deflation.h"
#include "backup/read_back_index.h"
#include <ward/testing/damaged_zip.h>
#include <ward/testing/files.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
using ward::rt::UniqueFd;
namespace fs = std::filesystem;

namespace {

// Random bytes (stored: deflate cannot shrink them) or bytes with structure between random words (deflated).
std::string read_back_bytes(std::size_t length, unsigned seed, bool structured)
{
    std::mt19937_64 random { seed };
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = structured && (i / 8) % 4 == 0 ? static_cast<char>(i & 0x3f) : static_cast<char>(random());
    return bytes;
}

struct ReadBackWorld {
    TempDir temp;
    BackupInstance instance { "alpha", {}, fixture_id() };
    fs::path world;

    ReadBackWorld()
    {
        instance.install_dir = temp / "server";
        world = save::backup_save_games_root(instance.install_dir) / fixture_world_guid;
        write_text(world / "LevelMeta.sav", "meta");
        write_text(world / "Players/stored.sav", read_back_bytes(150000, 1, false));
        write_text(world / "Players/deflated.sav", read_back_bytes(200000, 2, true));
        write_text(save::server_config_dir(instance.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
    }

    fs::path folder() const { return temp / "backups" / "alpha"; }

    CoreErrorOr<BackupInfo> backup(unsigned threads, std::function<void()> on_finished = {}) const
    {
        std::atomic<bool> cancel { false };
        return create_backup_archive(instance, 17, temp / "backups", cancel, { .now = fixture_created_at, .on_finished = std::move(on_finished), .threads = threads });
    }

    // The archive being written (before its rename).
    fs::path working() const
    {
        for (auto const& entry : fs::directory_iterator(folder()))
            if (entry.path().extension() == ".part")
                return entry.path();
        return {};
    }

    std::size_t archives() const
    {
        std::size_t count = 0;
        for (auto const& entry : fs::directory_iterator(folder()))
            count += entry.path().extension() == ".zip" ? 1 : 0;
        return count;
    }
};

void flip_read_back_byte(fs::path const& archive, std::size_t at)
{
    auto bytes = read_text(archive);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_text(archive, bytes);
}

bool beside_flush_found_a_fault(BackupInfo const& info)
{
    if (!info.read_back || !info.read_back->beside_flush)
        return false;
    auto const& found = *info.read_back->beside_flush;
    return found.directory || std::any_of(found.members.begin(), found.members.end(), [](auto const& failure) { return failure.has_value(); });
}

// The first page of a file, mapped into this process and read through: the page cache cannot drop a mapped page.
struct MappedFirstPage {
    void* mapped { MAP_FAILED };
    std::size_t const length { static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) };

    void map(fs::path const& file)
    {
        int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        EXPECT_EQ(static_cast<unsigned char const volatile*>(mapped)[0], 'P');
    }
    ~MappedFirstPage()
    {
        if (mapped != MAP_FAILED)
            ::munmap(mapped, length);
    }
};

} // namespace

TEST(NewArchiveReadBack, one_flipped_byte_anywhere_in_the_new_archive_fails_its_read_back_and_removes_it)
{
    // A large member besides the small ones: none, one deflate shrinks, or one it cannot (stored blocks).
    enum class Level { none, deflated, stored };
    struct Fault {
        std::string label;
        std::string member;
        std::string reason;
        std::function<void(fs::path const& archive, std::string const& member)> apply;
        Level level { Level::none };
    };
    auto in_data = [](fs::path const& archive, std::string const& member) { ASSERT_TRUE(damage_zip_member_data(archive, member)); };
    // The low byte of the first stored block's LEN, which then disagrees with its NLEN.
    auto in_stored_length = [](fs::path const& archive, std::string const& member) {
        ASSERT_TRUE(damage_zip_member_data(archive, member, [](std::uint32_t) -> std::uint32_t { return 1; }));
    };
    // A member's name is first in its local header, last in the central directory.
    auto in_local_header = [](fs::path const& archive, std::string const& member) { flip_read_back_byte(archive, read_text(archive).find(member) + member.size() - 1); };
    auto in_directory = [](fs::path const& archive, std::string const& member) { flip_read_back_byte(archive, read_text(archive).rfind(member) + member.size() - 1); };
    std::vector<Fault> const faults = {
        { "a byte of a stored member's data", "world/Players/stored.sav", "could not be read back", in_data },
        { "a byte of a deflated member's data", "world/Players/deflated.sav", "could not be read back", in_data },
        { "a byte of a large member (read in pieces on several threads)", "world/Level.sav", "could not be read back", in_data, Level::deflated },
        { "a byte of a large member of stored blocks", "world/Level.sav", "could not be read back", in_data, Level::stored },
        { "the length of a large member's stored block", "world/Level.sav", "invalid stored block lengths", in_stored_length, Level::stored },
        { "the length of a small member's stored block", "world/Players/stored.sav", "could not be read back", in_stored_length },
        { "a byte of a local header", "world/Players/stored.sav", "its local header differs from what was written", in_local_header },
        { "a byte of the central directory", "", "its central directory differs from what was written", in_directory },
    };
    for (unsigned threads : { 1U, 4U }) {
        for (auto const& fault : faults) {
            std::string const label = fmt::format("{} ({} threads)", fault.label, threads);
            ReadBackWorld world;
            if (fault.level != Level::none)
                write_text(world.world / "Level.sav", read_back_bytes(17 << 20, 3, fault.level == Level::deflated));
            std::string const damaged = fault.member.empty() ? "world/Players/deflated.sav" : fault.member;
            auto info = world.backup(threads, [&] { fault.apply(world.working(), damaged); });
            ASSERT_TRUE(info) << label << ": " << info.error().text();
            EXPECT_TRUE(beside_flush_found_a_fault(*info)) << label << ": the read-back beside the flush met the damage";
            auto checked = verify_new_archive(*info);
            ASSERT_FALSE(checked) << label << " passed";
            EXPECT_TRUE(checked.error().is(CoreErrorKind::InvalidSpec)) << label << ": " << checked.error().text();
            EXPECT_NE(checked.error().message().find("did not read back intact"), std::string::npos) << label << ": " << checked.error().text();
            EXPECT_NE(checked.error().message().find(fault.member), std::string::npos) << label << ": " << checked.error().text();
            EXPECT_NE(checked.error().message().find(fault.reason), std::string::npos) << label << ": " << checked.error().text();
            EXPECT_EQ(world.archives(), 0U) << label << ": the damaged archive is removed";
        }
    }
}

TEST(NewArchiveReadBack, what_was_read_beside_the_flush_stands_only_for_that_file_as_it_was)
{
    struct Change {
        std::string label;
        std::function<void(ReadBackWorld const& world, fs::path const& archive)> apply;
    };
    std::vector<Change> const changes = {
        { "damaged in place after creation", [](ReadBackWorld const&, fs::path const& archive) { ASSERT_TRUE(damage_zip_member_data(archive, "world/Players/stored.sav")); } },
        { "another file, damaged, under the archive's name",
          [](ReadBackWorld const& world, fs::path const& archive) {
              fs::path const copy = world.temp / "copy.zip";
              fs::copy_file(archive, copy);
              ASSERT_TRUE(damage_zip_member_data(copy, "world/Players/stored.sav"));
              fs::rename(copy, archive);
          } },
    };
    for (auto const& change : changes) {
        ReadBackWorld world;
        auto info = world.backup(4);
        ASSERT_TRUE(info) << change.label << ": " << info.error().text();
        ASSERT_TRUE(info->read_back && info->read_back->beside_flush) << change.label;
        EXPECT_FALSE(beside_flush_found_a_fault(*info)) << change.label;
        change.apply(world, info->path);
        auto checked = verify_new_archive(*info);
        ASSERT_FALSE(checked) << change.label << ": the outcome for the file as creation read it stood for it changed";
        EXPECT_NE(checked.error().message().find("world/Players/stored.sav"), std::string::npos) << change.label << ": " << checked.error().text();
        EXPECT_EQ(world.archives(), 0U) << change.label;
    }
}

TEST(NewArchiveReadBack, several_large_members_are_read_back_in_pieces_side_by_side)
{
    ReadBackWorld world;
    write_text(world.world / "Level.sav", read_back_bytes(17 << 20, 4, true));
    write_text(world.world / "LevelMirror.sav", read_back_bytes(18 << 20, 5, false));
    auto info = world.backup(4);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_TRUE(info->read_back && info->read_back->beside_flush);
    EXPECT_EQ(info->read_back->beside_flush->members_in_pieces, 2U);
    EXPECT_FALSE(beside_flush_found_a_fault(*info));
    auto again = verify_backup_archive(info->path, info->read_back.get());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->members_in_pieces, 2U);
    EXPECT_EQ(again->files_verified, 6U);
    EXPECT_TRUE(verify_new_archive(*info));
    EXPECT_EQ(world.archives(), 1U);
}

// A piece that deflates far fits one read whole, and its last inflate call can fill the output just as it takes the
// last input: the piece still ends between blocks, where it was written.
TEST(NewArchiveReadBack, a_large_member_that_deflates_far_reads_back_intact_in_pieces)
{
    ReadBackWorld world;
    std::string text;
    while (text.size() < (20U << 20))
        text += fmt::format("Actor=(Class=Pal,Level={},Location=(X={},Y=0,Z=0))\n", text.size() % 50, text.size() % 1000);
    write_text(world.world / "Level.sav", text);
    auto info = world.backup(4);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_TRUE(info->read_back && info->read_back->beside_flush);
    EXPECT_EQ(info->read_back->beside_flush->members_in_pieces, 1U);
    EXPECT_FALSE(beside_flush_found_a_fault(*info));
    EXPECT_TRUE(verify_new_archive(*info));
    EXPECT_EQ(world.archives(), 1U);
}

TEST(NewArchiveReadBack, small_members_read_with_one_call_are_each_judged_on_their_own)
{
    for (unsigned threads : { 1U, 4U }) {
        ReadBackWorld world;
        for (int i = 0; i < 200; ++i)
            write_text(world.world / fmt::format("Players/{:03}.sav", i), read_back_bytes(3000 + static_cast<std::size_t>(i), 100 + static_cast<unsigned>(i), i % 2 == 0));
        std::string const damaged = "world/Players/117.sav";
        auto info = world.backup(threads, [&] { ASSERT_TRUE(damage_zip_member_data(world.working(), damaged)); });
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_TRUE(info->read_back && info->read_back->beside_flush);
        auto const& written = info->read_back->written.members;
        auto const& found = info->read_back->beside_flush->members;
        ASSERT_EQ(found.size(), written.size());
        for (std::size_t m = 0; m < written.size(); ++m) {
            if (written[m].name == damaged) {
                ASSERT_TRUE(found[m]) << threads << " threads: the damaged member was met";
                EXPECT_NE(found[m]->message().find(damaged), std::string::npos) << found[m]->text();
            } else {
                EXPECT_FALSE(found[m]) << threads << " threads: " << written[m].name << " read with it is intact: " << found[m]->text();
            }
        }
        auto checked = verify_new_archive(*info);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().message().find(damaged), std::string::npos) << checked.error().text();
        EXPECT_EQ(world.archives(), 0U);
    }
}

TEST(NewArchiveReadBack, where_the_cache_keeps_a_page_it_is_told_to_drop_the_archive_is_read_around_it)
{
    // The read again after the rename goes through the cache (creation's own goes around it); the archive's first
    // page is mapped while it runs.
    for (bool damaged : { false, true }) {
        ReadBackWorld world;
        write_text(world.world / "Level.sav", read_back_bytes(3 << 20, 6, true));
        auto info = world.backup(4);
        ASSERT_TRUE(info) << info.error().text();
        if (damaged) {
            ASSERT_TRUE(damage_zip_member_data(info->path, "world/Players/stored.sav"));
        }
        MappedFirstPage kept;
        kept.map(info->path);
        ReadBackIndex again = *info->read_back;
        again.beside_flush.reset();
        UniqueFd const archive { ::open(info->path.c_str(), O_RDONLY | O_CLOEXEC) };
        ASSERT_TRUE(archive);
        auto read = read_back_from_disk(archive.get(), info->path, again, 4);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_GT(read->stretches_read_directly, 0U) << "what follows the kept page is read around the cache";
        auto const& written = again.written.members;
        ASSERT_EQ(read->members.size(), written.size());
        for (std::size_t m = 0; m < written.size(); ++m)
            EXPECT_EQ(read->members[m].has_value(), damaged && written[m].name == "world/Players/stored.sav") << written[m].name;
        EXPECT_FALSE(read->directory);
    }
}

TEST(NewArchiveReadBack, a_new_archive_goes_to_the_disk_around_the_page_cache_and_reads_back_intact)
{
    // Members of odd sizes, so headers and data straddle every page; a large one whose header is completed long
    // after its first pages went out; one of exactly a page.
    for (unsigned threads : { 1U, 4U }) {
        ReadBackWorld world;
        write_text(world.world / "Level.sav", read_back_bytes((17 << 20) + 4093, 7, true));
        write_text(world.world / "LevelMirror.sav", read_back_bytes((5 << 20) + 1, 8, false));
        write_text(world.world / "Players/page.sav", read_back_bytes(4096, 9, false));
        for (int i = 0; i < 60; ++i)
            write_text(world.world / fmt::format("Players/{:02}.sav", i), read_back_bytes(1000 + 997 * static_cast<std::size_t>(i), 200 + static_cast<unsigned>(i), i % 3 == 0));
        auto info = world.backup(threads);
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_TRUE(info->read_back && info->read_back->beside_flush);
        EXPECT_FALSE(beside_flush_found_a_fault(*info)) << threads << " threads";
        struct statfs where {};
        ASSERT_EQ(::statfs(info->path.c_str(), &where), 0);
        // A tmpfs file is its cache.
        if (where.f_type != TMPFS_MAGIC) {
            UniqueFd const archive { ::open(info->path.c_str(), O_RDONLY | O_CLOEXEC) };
            ASSERT_TRUE(archive);
            auto const length = static_cast<std::size_t>(fs::file_size(info->path));
            auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, archive.get(), 0);
            ASSERT_NE(mapped, MAP_FAILED);
            std::vector<unsigned char> cached((length + page - 1) / page);
            ASSERT_EQ(::mincore(mapped, length, cached.data()), 0);
            ::munmap(mapped, length);
            auto const pages = std::count_if(cached.begin(), cached.end(), [](unsigned char state) { return (state & 1) != 0; });
            // The two large members' completed headers (a header may straddle two pages) and the file's last page.
            EXPECT_LE(pages, 5) << threads << " threads: of " << cached.size() << " pages, " << pages << " went through the cache";
            EXPECT_GT(info->read_back->beside_flush->stretches_read_directly, 0U) << "read back around the cache too";
        }
        // Read again whole against the manifest's SHA-256s, through libzip: the bytes themselves are right.
        auto verified = verify_backup_archive(info->path);
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_EQ(verified->files_verified, 67U);
        EXPECT_TRUE(verify_new_archive(*info));
    }
}

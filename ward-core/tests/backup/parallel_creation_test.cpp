// Archives whose members are deflated in blocks on several threads: read back by the real `unzip` and by the
// project's reader, byte for byte, with the right CRC-32, whatever the thread count and wherever a member ends
// relative to the block size.

#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/creation.h>
#include "backup/archive_fixture.h"
#include "backup/libzip_api.h"
#include "backup/member_deflation.h"
#include "backup/read_back_index.h"
#include "backup/worker_count.h"
#include <ward/core/backup/new_archive_check.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t deflate_block = deflate_block_bytes;

// Save-like bytes: runs of structure between random words, so deflate finds something but not much.
std::string save_like(std::size_t length, unsigned seed)
{
    std::mt19937_64 random { seed };
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = (i / 8) % 4 == 0 ? static_cast<char>(i & 0x3f) : static_cast<char>(random());
    return bytes;
}

std::string incompressible(std::size_t length, unsigned seed)
{
    std::mt19937_64 random { seed };
    std::string bytes(length, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// Runs a program, its standard output into `out` (or discarded), and answers its exit status.
int run_program(std::vector<std::string> argv, fs::path const& out = "/dev/null")
{
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            ::_exit(126);
        ::dup2(fd, 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct World {
    TempDir temp;
    BackupInstance instance { "alpha", {}, fixture_id() };
    fs::path world;
    std::map<std::string, std::string> files; // Member name → bytes.

    World()
    {
        instance.install_dir = temp / "server";
        world = save::backup_save_games_root(instance.install_dir) / fixture_world_guid;
        add_world("LevelMeta.sav", "meta");
        write_text(save::server_config_dir(instance.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
        files["config/PalWorldSettings.ini"] = "OptionSettings=(A=1)\n";
    }

    void add_world(std::string const& relative, std::string bytes)
    {
        write_text(world / relative, bytes);
        files["world/" + relative] = std::move(bytes);
    }

    CoreErrorOr<BackupInfo> backup(unsigned threads, std::atomic<bool>& cancel, BackupCreationOptions options = {}) const
    {
        options.now = fixture_created_at;
        options.threads = threads;
        return create_backup_archive(instance, 17, temp / "backups", cancel, options);
    }

    std::set<std::string> leftovers() const
    {
        std::set<std::string> names;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(temp / "backups" / "alpha", ec))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// Every member through libzip (which checks each CRC-32 as it reads to the end): bytes and the stored CRC.
void expect_members_read_back(fs::path const& archive, std::map<std::string, std::string> const& files, std::string const& label)
{
    int code = 0;
    zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(handle, nullptr) << label << " code " << code;
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < zip_get_num_entries(handle, 0); ++i) {
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(handle, static_cast<zip_uint64_t>(i), 0, &stat), 0);
        std::string name = stat.name;
        if (name == manifest_member)
            continue;
        auto expected = files.find(name);
        ASSERT_NE(expected, files.end()) << label << ": " << name;
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << label << ": " << name;
        std::string bytes(stat.size + 1, '\0');
        zip_file_t* member = zip_fopen_index(handle, static_cast<zip_uint64_t>(i), 0);
        ASSERT_NE(member, nullptr) << label << ": " << name;
        zip_int64_t n = zip_fread(member, bytes.data(), bytes.size());
        zip_fclose(member);
        ASSERT_EQ(n, static_cast<zip_int64_t>(expected->second.size())) << label << ": " << name;
        bytes.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(bytes == expected->second) << label << ": " << name << " differs";
        auto crc = crc32(0L, reinterpret_cast<unsigned char const*>(expected->second.data()), static_cast<uInt>(expected->second.size()));
        EXPECT_EQ(stat.crc, crc) << label << ": " << name;
        seen.insert(name);
    }
    zip_discard(handle);
    EXPECT_EQ(seen.size(), files.size()) << label;
}

} // namespace

TEST(ParallelBackupCreation, members_at_and_around_block_boundaries_read_back_whole_with_unzip_and_our_reader)
{
    ASSERT_EQ(run_program({ "unzip", "-v" }), 0) << "the real unzip is needed (scripts/packages.txt)";
    struct Case {
        std::string name;
        std::size_t size;
        bool random;
    };
    std::vector<Case> const cases = {
        { "Players/empty.sav", 0, false },
        { "Players/one.sav", 1, false },
        { "Players/below.sav", deflate_block - 1, false },
        { "Players/exact.sav", deflate_block, false },
        { "Players/above.sav", deflate_block + 1, false },
        { "Players/two.sav", 2 * deflate_block, true },
        { "Level.sav", 7 * deflate_block + 12345, false },
        { "Players/noise.sav", 3 * deflate_block + 7, true },
    };
    for (unsigned threads : { 1U, 4U }) {
        World world;
        unsigned seed = 1;
        for (auto const& c : cases)
            world.add_world(c.name, c.random ? incompressible(c.size, seed++) : save_like(c.size, seed++));
        std::atomic<bool> cancel { false };
        auto info = world.backup(threads, cancel);
        std::string const label = fmt::format("{} threads", threads);
        ASSERT_TRUE(info) << label << ": " << info.error().text();
        EXPECT_EQ(run_program({ "unzip", "-tq", info->path.string() }), 0) << label << ": unzip -t refuses the archive";
        expect_members_read_back(info->path, world.files, label);
        auto verified = verify_backup_archive(info->path);
        ASSERT_TRUE(verified) << label << ": " << verified.error().text();
        EXPECT_EQ(verified->files_verified, world.files.size()) << label;
        // The large member as unzip itself inflates it.
        fs::path extracted = world.temp / "Level.sav.out";
        ASSERT_EQ(run_program({ "unzip", "-p", info->path.string(), "world/Level.sav" }, extracted), 0) << label;
        EXPECT_TRUE(read_text(extracted) == world.files.at("world/Level.sav")) << label;
    }
}

TEST(ParallelBackupCreation, the_archive_is_no_larger_than_zip_minus_six_makes_it_within_one_percent)
{
    World world;
    world.add_world("Level.sav", save_like(9 * deflate_block + 99, 3));
    for (unsigned i = 0; i < 20; ++i)
        world.add_world(fmt::format("Players/{:032X}.sav", i), save_like(40000 + i, 100 + i));
    std::atomic<bool> cancel { false };
    auto info = world.backup(4, cancel);
    ASSERT_TRUE(info) << info.error().text();
    fs::path zipped = world.temp / "zip.zip";
    std::string const command = fmt::format("cd '{}' && zip -r -6 -q '{}' Pal", world.instance.install_dir.string(), zipped.string());
    ASSERT_EQ(run_program({ "sh", "-c", command }), 0);
    EXPECT_LE(static_cast<double>(fs::file_size(info->path)), 1.01 * static_cast<double>(fs::file_size(zipped)));
}

TEST(ParallelBackupCreation, a_cancel_while_blocks_of_a_large_member_are_in_flight_leaves_nothing)
{
    for (unsigned threads : { 1U, 4U }) {
        World world;
        world.add_world("Level.sav", save_like(12 * deflate_block, 5));
        world.add_world("Players/later.sav", "later");
        std::atomic<bool> cancel { false };
        BackupCreationOptions options;
        // Members go in name order: config/…, world/Level.sav, world/LevelMeta.sav; the third comes right after
        // every deflate_block of the large one was handed to the threads.
        options.on_member = [&cancel](std::size_t index, std::string const&) {
            if (index == 2)
                cancel = true;
        };
        auto info = world.backup(threads, cancel, options);
        ASSERT_FALSE(info) << threads;
        EXPECT_TRUE(info.error().is(CoreErrorKind::Cancelled)) << info.error().text();
        EXPECT_TRUE(world.leftovers().empty()) << threads;
    }
}

// A large member of an archive made on several threads is read back in pieces on every core, from the boundaries
// and 32 KiB tails creation kept. Each fault a piece could hide must fail the read-back as a damaged archive: a
// byte changed on the disk in the middle of the member, a kept boundary that is not where a deflate_block ends, a kept
// tail that is not the bytes before the next piece.
TEST(ParallelBackupCreation, a_large_member_is_read_back_in_pieces_and_a_damaged_piece_or_a_wrong_boundary_fails_it)
{
    if (backup_worker_count() < 2)
        GTEST_SKIP() << "one core: the read-back inflates every member in order";
    std::string const level = "world/Level.sav";
    World world;
    world.add_world("Level.sav", save_like(40 * deflate_block + 777, 11));
    world.add_world("Players/small.sav", save_like(3 * deflate_block, 12));
    std::atomic<bool> cancel { false };
    auto info = world.backup(4, cancel);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_TRUE(info->read_back);
    ReadBackIndex const& kept = *info->read_back;
    ASSERT_EQ(kept.members.size(), 1U) << "only the large member is kept";
    ReadBackMember const& member = kept.members.at(level);
    ASSERT_EQ(member.segments.size(), 11U) << "40 blocks and the rest, four blocks a piece";

    auto whole = verify_backup_archive(info->path, &kept);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->members_in_pieces, 1U);
    EXPECT_EQ(whole->files_verified, world.files.size());
    EXPECT_TRUE(verify_new_archive(*info)) << "from the disk, pages dropped";
    EXPECT_EQ(run_program({ "unzip", "-tq", info->path.string() }), 0);

    std::uint64_t const middle = member.data_offset + member.segments[5].compressed_end - 4096;
    struct Fault {
        std::string label;
        std::string reason; // Empty where the damage decides which check meets it first.
        std::function<void(fs::path const& archive, ReadBackMember& index)> apply;
    };
    std::vector<Fault> const faults = {
        { "a byte changed on the disk in the middle of the member", "",
          [&](fs::path const& archive, ReadBackMember&) {
              int fd = ::open(archive.c_str(), O_RDWR);
              ASSERT_GE(fd, 0);
              unsigned char byte = 0;
              ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(middle)), 1);
              byte ^= 0x10;
              ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(middle)), 1);
              ::close(fd);
          } },
        { "a boundary one byte past a deflate_block's end", "does not break where it was written", [](fs::path const&, ReadBackMember& index) { index.segments[3].compressed_end += 1; } },
        { "a boundary one byte before a deflate_block's end", "does not break where it was written", [](fs::path const&, ReadBackMember& index) { index.segments[3].compressed_end -= 1; } },
        { "a boundary at the wrong place in the inflated bytes", "inflates to fewer bytes than", [](fs::path const&, ReadBackMember& index) { index.segments[3].inflated_end += 1; } },
        { "a boundary inside a deflate_block", "inflates to fewer bytes than", [](fs::path const&, ReadBackMember& index) { index.segments[3].compressed_end -= 700; } },
        { "a kept tail that is not the bytes before the next piece", "does not inflate to the bytes that were written", [](fs::path const&, ReadBackMember& index) { index.segments[6].tail[31000] ^= 1; } },
        { "a last piece that stops short of the member's end", "out of order", [](fs::path const&, ReadBackMember& index) { index.segments.back().compressed_end -= 1; } },
    };
    for (auto const& fault : faults) {
        fs::path const copy = world.temp / "damaged.zip";
        fs::copy_file(info->path, copy, fs::copy_options::overwrite_existing);
        ReadBackIndex changed = kept;
        fault.apply(copy, changed.members.at(level));
        auto verified = verify_backup_archive(copy, &changed);
        ASSERT_FALSE(verified) << fault.label << " passed";
        EXPECT_TRUE(verified.error().is(CoreErrorKind::InvalidSpec)) << fault.label << ": " << verified.error().text();
        EXPECT_NE(verified.error().message().find(level), std::string::npos) << fault.label << ": " << verified.error().text();
        EXPECT_NE(verified.error().message().find("failed verification"), std::string::npos) << fault.label << ": " << verified.error().text();
        EXPECT_NE(verified.error().message().find(fault.reason), std::string::npos) << fault.label << ": " << verified.error().text();
    }
}

TEST(ParallelBackupCreation, on_one_thread_no_pieces_are_kept_and_the_read_back_inflates_in_order)
{
    World world;
    world.add_world("Level.sav", save_like(40 * deflate_block, 13));
    std::atomic<bool> cancel { false };
    auto info = world.backup(1, cancel);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_TRUE(info->read_back);
    EXPECT_TRUE(info->read_back->members.empty()) << "one thread makes one stream without sync flushes";
    auto verified = verify_backup_archive(info->path, info->read_back.get());
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->members_in_pieces, 0U);
}

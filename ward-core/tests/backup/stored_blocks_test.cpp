// A world of game saves (each a zlib stream already) beside files deflate can shrink: the blocks deflate cannot
// shrink are written as stored blocks inside each member's one deflate stream, the others are deflated, and the
// archive is read by unzip, Python's zipfile, 7-Zip and the program's own verification and restore, on one thread
// and on several.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include <ward/core/backup/restore.h>
#include "backup/libzip_api.h"
#include "backup/member_deflation.h"
#include "backup/read_back_index.h"
#include "backup/restore_fixture.h"
#include <ward/testing/packed_save.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t stored_test_block = deflate_block_bytes;

// The exit status of a program run with its output discarded.
int run_quietly(std::vector<std::string> argv)
{
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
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

// A packed save of at least `length` bytes.
std::string packed_save_of(std::size_t length, std::uint64_t seed)
{
    std::string save = ward::testing::packed_save(ward::testing::save_records(length * 17 / 10, seed));
    while (save.size() < length)
        save += ward::testing::packed_save(ward::testing::save_records(length, ++seed));
    return save;
}

struct Member {
    std::string name; // Under world/.
    std::string bytes;
    std::size_t stored; // How many of its bytes are in blocks deflate cannot shrink.
};

std::vector<Member> mixed_world()
{
    std::string const text = restore_noise(2 * stored_test_block, 7);
    std::string const save = packed_save_of(stored_test_block, 8).substr(0, stored_test_block);
    std::string const short_save = packed_save_of(100000, 9).substr(0, 100000);
    std::string const long_save = packed_save_of(5 * stored_test_block, 10).substr(0, 5 * stored_test_block);
    auto packed = [](std::string name, std::string bytes) {
        std::size_t const all = bytes.size();
        return Member { std::move(name), std::move(bytes), all };
    };
    return {
        // Past the size whose pieces are read back on every core, and all of it a zlib stream.
        packed("Level.sav", packed_save_of(17 << 20, 1)),
        { "LevelMeta.sav", restore_noise(20000, 2), 0 },
        packed("Players/00000000000000000000000000000001.sav", packed_save_of(150000, 3)),
        packed("Players/00000000000000000000000000000002.sav", packed_save_of(5 * stored_test_block, 4)),
        // Under three samples: judged by one.
        packed("Players/00000000000000000000000000000006.sav", packed_save_of(8000, 6)),
        { "Players/00000000000000000000000000000003.sav", restore_noise(2 * stored_test_block + 17, 5), 0 },
        // Deflated, stored, deflated, and stored as the final block: each kind of join inside one stream.
        { "Players/00000000000000000000000000000004.sav", text.substr(0, stored_test_block) + save + text.substr(stored_test_block) + short_save, stored_test_block + short_save.size() },
        // Stored past the first read of it, then deflated from a window that reaches back into the stored bytes:
        // the deflated block opens with a copy of their last 16 KiB.
        { "Players/00000000000000000000000000000007.sav", long_save + long_save.substr(long_save.size() - 16384) + text.substr(0, stored_test_block + 300),
          long_save.size() },
        // Stored first, then deflated, the last block too short to judge and deflated.
        { "Players/00000000000000000000000000000005.sav", save + text.substr(0, stored_test_block + 100), stored_test_block },
        { "Players/empty.sav", "", 0 },
    };
}

// The most a member's deflate data may take: its stored bytes with 5 bytes of header per 65535 and a few bytes
// where a block joins the next, and its other bytes deflated to at most 6/10 (the text here comes to about 0.4).
std::uint64_t size_limit(Member const& m)
{
    std::uint64_t const blocks = m.bytes.size() / stored_test_block + 1;
    return m.stored + 5 * (m.stored / 65535 + 1) + 8 * blocks + (m.bytes.size() - m.stored) * 6 / 10;
}

} // namespace

TEST(StoredBlocks, a_world_of_saves_and_text_is_stored_where_deflate_cannot_shrink_and_read_by_every_reader)
{
    ASSERT_EQ(run_quietly({ "unzip", "-v" }), 0) << "the real unzip is needed (scripts/packages.txt)";
    ASSERT_EQ(run_quietly({ "python3", "-c", "import zipfile" }), 0) << "python3 is needed";
    bool const has_7zip = run_quietly({ "7zz", "i" }) == 0;
    auto const members = mixed_world();
    for (unsigned threads : { 1U, 4U }) {
        std::string const label = fmt::format("{} threads", threads);
        RestoreInstall install;
        install.write_old_world();
        BackupInstance source { install.spec.slug, install.temp / "source", install.spec.id };
        fs::path const source_world = save::backup_save_games_root(source.install_dir) / std::string(restore_guid);
        for (auto const& m : members)
            ward::testing::write_text(source_world / m.name, m.bytes);
        ward::testing::write_text(save::server_config_dir(source.install_dir) / "PalWorldSettings.ini", "OptionSettings=(Archived=1)\n");
        std::atomic<bool> cancel { false };
        auto info = create_backup_archive(source, 17, install.temp / "backups", cancel, { .now = restore_now, .threads = threads });
        ASSERT_TRUE(info) << label << ": " << info.error().text();
        fs::path const archive = info->path;

        // Sizes from the central directory: stored where deflate cannot shrink, deflated where it can.
        int code = 0;
        zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        ASSERT_NE(handle, nullptr) << label;
        for (auto const& m : members) {
            zip_stat_t stat;
            ASSERT_EQ(zip_stat(handle, ("world/" + m.name).c_str(), 0, &stat), 0) << label << ": " << m.name;
            EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << label << ": " << m.name;
            EXPECT_EQ(stat.size, m.bytes.size()) << label << ": " << m.name;
            EXPECT_LE(stat.comp_size, size_limit(m)) << label << ": " << m.name << " (" << m.stored << " bytes to store of " << m.bytes.size() << ")";
            EXPECT_GE(stat.comp_size, m.stored) << label << ": " << m.name;
        }
        zip_discard(handle);

        EXPECT_EQ(run_quietly({ "unzip", "-tq", archive.string() }), 0) << label << ": unzip -t refuses the archive";
        EXPECT_EQ(run_quietly({ "python3", "-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1]) as z:\n    sys.exit(0 if z.testzip() is None else 1)",
                                archive.string() }),
                  0)
            << label << ": Python's zipfile finds a bad member";
        if (has_7zip) {
            EXPECT_EQ(run_quietly({ "7zz", "t", archive.string() }), 0) << label << ": 7-Zip finds a bad member";
        }

        auto verified = verify_backup_archive(archive);
        ASSERT_TRUE(verified) << label << ": " << verified.error().text();
        EXPECT_EQ(verified->files_verified, members.size() + 1) << label;
        if (threads > 1) {
            ASSERT_TRUE(info->read_back);
            EXPECT_EQ(info->read_back->members.count("world/Level.sav"), 1U) << label << ": the large member is read back in pieces";
        }
        auto from_disk = verify_new_archive(*info);
        EXPECT_TRUE(from_disk) << label << ": " << from_disk.error().text();

        auto report = run_restore_task(archive, install.spec, RestoreSeams { .now = restore_now });
        ASSERT_TRUE(report) << label << ": " << report.error().text();
        EXPECT_EQ(tree_of(install.live()), tree_of(source_world)) << label;
    }
}

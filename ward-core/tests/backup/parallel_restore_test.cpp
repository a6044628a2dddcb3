// Restores whose members are staged on several threads at once: many small members beside one large one, and a
// damaged member among them.

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/backup/restore.h>
#include "backup/member_reader.h"
#include "backup/restore_fixture.h"

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
namespace fs = std::filesystem;

namespace {

// Bytes deflate cannot shrink much; the large member is past `pipelined_member_bytes`, so its digest and write run
// on a second thread beside its inflate.
std::string incompressible_bytes(std::size_t length, unsigned seed)
{
    std::mt19937_64 random { seed };
    std::string bytes(length, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

constexpr std::size_t large_member_bytes = 20 << 20;
static_assert(large_member_bytes > pipelined_member_bytes);

struct ManyMemberWorld {
    RestoreInstall install;
    fs::path source_world;
    fs::path archive;

    ManyMemberWorld()
    {
        install.write_old_world();
        backup::BackupInstance source { install.spec.slug, install.temp / "source", install.spec.id };
        source_world = save::backup_save_games_root(source.install_dir) / std::string(restore_guid);
        ward::testing::write_text(source_world / "Level.sav", incompressible_bytes(large_member_bytes, 1));
        for (unsigned i = 0; i < 300; ++i)
            ward::testing::write_text(source_world / fmt::format("Players/{:04}.sav", i), i % 3 ? restore_noise(1000 + 97 * i, i) : incompressible_bytes(40 * i, i));
        ward::testing::write_text(source_world / "Players/empty.sav", "");
        ward::testing::write_text(save::server_config_dir(source.install_dir) / "PalWorldSettings.ini", "OptionSettings=(Archived=1)\n");
        std::atomic<bool> cancel { false };
        auto created = backup::create_backup_archive(source, 17, install.temp / "backups", cancel, { .now = restore_now });
        EXPECT_TRUE(created) << created.error().text();
        archive = created->path;
    }
};

// Flips bytes in the middle of the member's stored data; the central directory is left as it was.
void damage_member(fs::path const& archive, std::string const& member, std::size_t into_data)
{
    std::string bytes = ward::testing::read_text(archive);
    auto const name = bytes.find(member); // The first mention is the member's local header.
    ASSERT_NE(name, std::string::npos);
    auto const at = name + member.size() + into_data;
    ASSERT_LT(at + 8, bytes.size());
    for (std::size_t i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>(~bytes[at + i]);
    std::ofstream { archive, std::ios::binary | std::ios::trunc } << bytes;
}

RestoreSeams at_restore_now() { return RestoreSeams { .now = restore_now }; }

// The exit status of the real `unzip -tq` over the archive (its output discarded): 0 when every member tests intact.
int unzip_test_status(fs::path const& archive)
{
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd >= 0)
            ::dup2(fd, 1);
        ::execlp("unzip", "unzip", "-tq", archive.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The small members are deflated and inflated whole (libdeflate), the large one in blocks (zlib); `unzip` reads both.
TEST(ParallelRestore, many_members_and_a_large_one_arrive_byte_for_byte)
{
    ManyMemberWorld world;
    EXPECT_EQ(unzip_test_status(world.archive), 0) << "unzip -t refuses the archive";
    auto report = run_restore_task(world.archive, world.install.spec, at_restore_now());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files_verified, 303u);
    EXPECT_EQ(tree_of(world.install.live()), tree_of(world.source_world));
    EXPECT_TRUE(world.install.leftover_staging().empty());
}

// Whichever member breaks, and whatever the others are doing then, nothing of the archive reaches the live world.
TEST(ParallelRestore, a_damaged_member_among_many_fails_the_whole_restore_and_leaves_the_live_world)
{
    struct Case {
        std::string member;
        std::size_t into_data;
    };
    for (auto const& c : { Case { "world/Players/0200.sav", 200 }, Case { "world/Level.sav", large_member_bytes / 2 } }) {
        ManyMemberWorld world;
        damage_member(world.archive, c.member, c.into_data);
        auto const before = tree_of(world.install.world_root);
        auto restored = run_restore_task(world.archive, world.install.spec, at_restore_now());
        ASSERT_FALSE(restored) << c.member;
        EXPECT_NE(restored.error().text().find(c.member), std::string::npos) << restored.error().text();
        EXPECT_EQ(tree_of(world.install.world_root), before) << c.member;
        EXPECT_TRUE(world.install.leftover_staging().empty()) << c.member;
    }
}

// The members are extracted on several threads, and the first failure stops the rest: with two damaged members the
// one reported is whichever a worker reached first, not necessarily the first in the archive.
TEST(ParallelRestore, with_two_damaged_members_the_failure_names_one_of_them)
{
    std::string const damaged[] = { "world/Players/0100.sav", "world/Players/0200.sav" };
    ManyMemberWorld world;
    for (auto const& member : damaged)
        damage_member(world.archive, member, 200);
    auto const before = tree_of(world.install.world_root);
    auto restored = run_restore_task(world.archive, world.install.spec, at_restore_now());
    ASSERT_FALSE(restored);
    auto const text = restored.error().text();
    EXPECT_EQ(std::ranges::count_if(damaged, [&](std::string const& member) { return text.find(member) != std::string::npos; }), 1) << text;
    EXPECT_EQ(tree_of(world.install.world_root), before);
    EXPECT_TRUE(world.install.leftover_staging().empty());
}

#include <gtest/gtest.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include <ward/core/backup/rotation.h>
#include "backup/archive_fixture.h"
#include <ward/testing/damaged_zip.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

// A written archive of a small world whose save compresses well, so its deflated data is real deflate.
struct Written {
    TempDir temp;
    BackupInstance instance { "alpha", temp / "server", fixture_id() };
    BackupInfo info;

    Written()
    {
        auto world = save::backup_save_games_root(instance.install_dir) / "0123456789abcdef0123456789abcdef";
        std::string level;
        for (int i = 0; i < 4000; ++i)
            level += fmt::format("actor {} at {},{};", i, i * 7 % 113, i * 11 % 127);
        write_text(world / "Level.sav", level);
        write_text(world / "LevelMeta.sav", "meta");
        std::atomic<bool> cancel { false };
        info = create_backup_archive(instance, 17, temp / "backups", cancel).value();
    }
};

} // namespace

TEST(NewArchiveCheck, an_intact_archive_passes_and_stays)
{
    Written written;
    EXPECT_TRUE(verify_new_archive(written.info.path));
    EXPECT_TRUE(fs::exists(written.info.path));
}

TEST(NewArchiveCheck, damaged_deflated_data_that_inspection_lets_through_is_refused_and_removed)
{
    Written written;
    ASSERT_TRUE(damage_zip_member_data(written.info.path, "world/Level.sav"));
    ASSERT_TRUE(inspect_backup_archive(written.info.path, save::now_file_time())) << "the directories and sizes still agree";

    auto checked = verify_new_archive(written.info.path);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is(CoreErrorKind::InvalidSpec)) << checked.error().text();
    auto const& message = checked.error().message();
    EXPECT_TRUE(message.starts_with("the new backup " + written.info.path.string() + " did not read back intact (")) << message;
    EXPECT_TRUE(message.contains("world/Level.sav")) << message;
    EXPECT_TRUE(message.ends_with("), so it was removed and no older backup was rotated away; the existing backups are untouched")) << message;
    EXPECT_FALSE(fs::exists(written.info.path));
}

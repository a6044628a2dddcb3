// The walks of the migration copy and of backup creation over a tree another local account owns and changes while
// it is read: a folder exchanged for a link to the operator's private folder at the first open of a file in it, a
// pipe named Level.sav, a name with ESC. Each is refused naming the path, and no byte of the operator's folder
// reaches the world or an archive. With a real second account (root only).

#include "migration/coop_world.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/core/backup/creation.h>
#include <ward/core/migration/run.h>
#include <ward/testing/files.h>
#include <ward/testing/second_account.h>

namespace ward::core::testing {
namespace {

namespace fs = std::filesystem;
using ward::testing::FolderSwapper;
using ward::testing::SecondAccount;
using ward::testing::write_text;

constexpr std::string_view secret = "the operator's private key, never to leave its folder";
constexpr std::string_view attackers_own = "what the other account put there";

enum class Operation { Migration, Backup };
enum class Plant { SwapPlayers, PipeLevel, EscapeName };

struct Row {
    std::string_view name;
    Operation operation;
    Plant plant;
    std::string_view named;  // The path the refusal names, below the walked world.
    std::string_view words;  // What the refusal says of it.
};

// Everything below `root` that holds the secret; a pipe is never opened.
std::vector<std::string> holders_of_secret(fs::path const& root)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto const& entry : fs::recursive_directory_iterator(root, ec))
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && ward::testing::read_text(entry.path()).find(secret) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

TEST(ForeignTree, a_swap_a_pipe_or_an_unarchivable_name_is_refused_by_name_and_nothing_of_the_operator_leaks)
{
    auto account = SecondAccount::make();
    if (!account)
        GTEST_SKIP() << "needs root to make a second local account";

    Row const rows[] {
        { "migration: Players swapped for a link at its first open", Operation::Migration, Plant::SwapPlayers, "Players",
          "changed while the migration was copying it (moved, replaced, or swapped for a link); refusing to migrate outside the selected world" },
        { "backup: Players swapped for a link at its first open", Operation::Backup, Plant::SwapPlayers, "Players",
          "changed while the backup was reading it (moved, replaced, or swapped for a link); refusing to archive data outside the instance tree" },
        { "migration: a pipe named Level.sav", Operation::Migration, Plant::PipeLevel, "Level.sav",
          "is neither a file nor a folder (a pipe, socket or device); refusing to migrate it" },
        { "backup: a pipe named Level.sav", Operation::Backup, Plant::PipeLevel, "Level.sav", "is not a regular file; refusing to archive it" },
        { "migration: a name with ESC", Operation::Migration, Plant::EscapeName, "Players/\x1b[2Jx.sav",
          ": its name holds a control character, which no backup of the world could carry; refusing to migrate it" },
        { "backup: a name with ESC", Operation::Backup, Plant::EscapeName, "Players/\x1b[2Jx.sav",
          ": refusing to back up this file, because a restore refuses its archive member name" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        CoopInstall install;
        // The other account reaches its own folders under the test's private one, and nothing else of it.
        ASSERT_EQ(::chmod(install.temp.path.c_str(), 0711), 0);
        auto const world = row.operation == Operation::Migration ? install.write_coop() : install.live();
        if (row.operation == Operation::Backup) {
            install.write_live();
            write_text(world / "LevelMeta.sav", sav_bytes("PlZ", "meta"));
        }
        write_text(world / "Players" / "a-decoy.sav", std::string(1 << 20, 'd'));
        write_text(world / "Players" / "id_ed25519", attackers_own);
        auto const vault = install.temp / "vault";
        write_text(vault / "id_ed25519", secret);
        ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);

        std::optional<FolderSwapper> swapper;
        switch (row.plant) {
        case Plant::SwapPlayers:
            break;
        case Plant::PipeLevel:
            fs::remove(world / "Level.sav");
            ASSERT_EQ(::mkfifo((world / "Level.sav").c_str(), 0666), 0);
            break;
        case Plant::EscapeName:
            write_text(world / "Players" / "\x1b[2Jx.sav", "x");
            break;
        }
        account->own(row.operation == Operation::Migration ? install.temp / "coop" : world);
        auto const spare = install.temp / "spare";
        fs::create_directories(spare);
        account->own(spare);
        if (row.plant == Plant::SwapPlayers) {
            swapper.emplace(*account, world / "Players", vault, spare);
            ASSERT_TRUE(swapper->armed());
        }
        // The swap lands while the first file in Players is read; the walk goes on once it has.
        auto const first_in_players = world / "Players" / "a-decoy.sav";

        std::string failure;
        if (row.operation == Operation::Migration) {
            auto plan = migration::preflight(world, install.spec.install_dir);
            if (!plan) {
                failure = plan.error().text();
            } else {
                migration::MigrationSeams seams;
                seams.now = migration_now;
                seams.after_file_copied = [&](fs::path const& source) {
                    if (swapper && source == first_in_players) {
                        EXPECT_TRUE(swapper->wait_swapped());
                    }
                };
                auto report = migration::execute_migration(*plan, install.spec, install.backups(), seams);
                ASSERT_FALSE(report) << "the migration succeeded";
                failure = report.error().text();
            }
            EXPECT_FALSE(fs::exists(install.live())) << "nothing was put live";
            if (fs::exists(install.world_root())) {
                EXPECT_EQ(holders_of_secret(install.world_root()), std::vector<std::string> {});
            }
        } else {
            std::atomic<bool> const never { false };
            backup::BackupCreationOptions options;
            options.threads = 1;
            options.on_member = [&](std::size_t, std::string const& name) {
                if (swapper && name == "world/Players/id_ed25519") {
                    EXPECT_TRUE(swapper->wait_swapped());
                }
            };
            auto info = backup::create_backup_archive({ install.spec.slug, install.spec.install_dir, install.spec.id }, std::nullopt, install.backups(), never,
                                                      options);
            ASSERT_FALSE(info) << "the backup succeeded";
            failure = info.error().text();
            EXPECT_EQ(ward::testing::names_in(install.backups() / install.spec.slug), std::vector<std::string> {}) << "no archive, whole or partial";
        }
        // The other account's name reaches the window escaped, never as the terminal sequence it spells.
        auto shown = (world / row.named).string();
        for (auto at = shown.find('\x1b'); at != std::string::npos; at = shown.find('\x1b', at))
            shown.replace(at, 1, "\\u{1b}");
        EXPECT_NE(failure.find(shown), std::string::npos) << failure;
        EXPECT_EQ(failure.find('\x1b'), std::string::npos) << failure;
        EXPECT_NE(failure.find(row.words), std::string::npos) << failure;
    }
}

} // namespace
} // namespace ward::core::testing

// The migration, WorldOption.sav and co-op discovery commands as the page calls them, through the dispatcher over a
// real manager.

#include "commands/instance_bench.h"

#include <ward/core/migration/gus_ini.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/testing/files.h>

#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace hostwarden::commands::testing::migration_commands_tests {
namespace {

namespace fs = std::filesystem;
using ward::instance::InstanceState;
using ward::testing::names_in;
using ward::testing::write_text;

constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

std::string sav(std::string_view magic) { return std::string(8, '\x01') + std::string { magic } + "\x31" + "body"; }

fs::path write_coop(fs::path const& folder, bool host_save)
{
    auto world = folder / std::string { guid };
    write_text(world / "Level.sav", sav("PlM"));
    write_text(world / "LevelMeta.sav", sav("PlZ"));
    if (host_save)
        write_text(world / "Players" / "00000000000000000000000000000001.sav", sav("PlM"));
    return world;
}

// The occupancy probe of a world operation finds nothing on the REST port.
void nothing_listens(InstanceBench& bench)
{
    bench.control->answers.info.set_default(
        ward::core::fail(ward::core::CoreError::api("connection refused").with_cause(ward::core::ErrorCause::ConnectionRefused)));
}

fs::path world_root(ward::core::InstanceSpec const& spec) { return ward::core::save::backup_save_games_root(spec.install_dir); }

std::vector<std::string> log_lines(ward::instance::EventReceiver& events)
{
    std::vector<std::string> lines;
    while (auto item = events.try_recv())
        if (auto* event = std::get_if<ward::instance::ManagerEvent>(&*item))
            if (auto* log = std::get_if<ward::instance::event::Log>(&event->kind))
                lines.push_back(log->message);
    return lines;
}

TEST(MigrationCommands, preflight_answers_on_a_running_instance_and_execute_is_refused_naming_the_state)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto parts = bench.add_puppet(spec, InstanceState::running());
    auto source = write_coop(bench.data / "coop", false);
    nlohmann::json args = { { "id", spec.id.text() }, { "sourceDir", source.string() } };

    auto plan = bench.call("migration_preflight", args);
    ASSERT_TRUE(plan.ok) << plan.json;
    auto json = nlohmann::json::parse(plan.json);
    EXPECT_EQ(json["world_guid"], guid);
    EXPECT_EQ(json["target_exists"], false);

    EXPECT_EQ(bench.failure("migration_execute", args),
              "migration_execute failed: invalid spec: refusing to migrate into alpha: the instance must be Stopped (or Broken with no live process), it is running");
    EXPECT_FALSE(fs::exists(world_root(spec)));
    EXPECT_EQ(bench.failure("migration_preflight", { { "id", bench.spec(9, "x").id.text() }, { "sourceDir", source.string() } }),
              "migration_preflight failed: unknown instance");
}

TEST(MigrationCommands, execute_is_refused_while_another_world_operation_owns_the_install)
{
    InstanceBench bench;
    auto spec = bench.add(bench.spec(1, "alpha"));
    auto source = write_coop(bench.data / "coop", false);
    auto held = ward::instance::WorldOpGuard::claim(bench.manager->world_op_state(), spec.id);
    ASSERT_TRUE(held);
    EXPECT_EQ(bench.failure("migration_execute", { { "id", spec.id.text() }, { "sourceDir", source.string() } }),
              "migration_execute failed: invalid spec: refusing to migrate into alpha: another restore, migration, WorldOption repair or backup is already "
              "running against this instance");
}

TEST(MigrationCommands, execute_reports_the_host_guid_issue_in_the_event_and_null_backup)
{
    InstanceBench bench;
    nothing_listens(bench);
    auto spec = bench.add(bench.spec(1, "alpha"));
    auto events = bench.manager->subscribe();
    for (bool host_save : { true, false }) {
        auto source = write_coop(bench.data / (host_save ? "host" : "plain"), host_save);
        if (!host_save)
            fs::remove_all(world_root(spec)); // A fresh install again.
        auto answer = bench.call("migration_execute", { { "id", spec.id.text() }, { "sourceDir", source.string() } });
        ASSERT_TRUE(answer.ok) << answer.json;
        auto report = nlohmann::json::parse(answer.json);
        EXPECT_EQ(report["host_guid_issue"], host_save);
        EXPECT_TRUE(report["pre_backup"].is_null());
        EXPECT_EQ(report["guidance"].is_null(), !host_save) << answer.json;
        auto const files = host_save ? 3 : 2;
        EXPECT_EQ(log_lines(events), std::vector<std::string> { fmt::format("migrated co-op world {} into alpha ({} files copied{})", guid, files,
                                                                            host_save ? "; host-GUID issue detected, see the report's guidance" : "") });
    }
}

// The game keeps the world's settings, the admin password among them, in WorldOption.sav: the copy a migration
// sets aside is the operator's alone, however the source folder kept it.
TEST(MigrationCommands, the_worldoption_copy_a_migration_sets_aside_is_private)
{
    InstanceBench bench;
    nothing_listens(bench);
    auto spec = bench.add(bench.spec(1, "alpha"));
    auto source = write_coop(bench.data / "coop", false);
    write_text(source / "WorldOption.sav", sav("PlZ"));
    fs::permissions(source / "WorldOption.sav", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto answer = bench.call("migration_execute", { { "id", spec.id.text() }, { "sourceDir", source.string() } });
    ASSERT_TRUE(answer.ok) << answer.json;
    auto const world = world_root(spec) / std::string { guid };
    std::vector<std::string> asides;
    for (auto const& name : names_in(world))
        if (name.starts_with("WorldOption.sav.migrated-backup"))
            asides.push_back(name);
    ASSERT_EQ(asides.size(), 1u) << "the migrated WorldOption.sav is set aside once";
    EXPECT_EQ(fs::status(world / asides.front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WorldOptionCommands, status_and_repair_follow_the_one_live_world)
{
    InstanceBench bench;
    nothing_listens(bench);
    auto spec = bench.add(bench.spec(1, "alpha"));
    auto events = bench.manager->subscribe();
    auto world = world_root(spec) / std::string { guid };

    // No world at all, then two: no answer can be told.
    EXPECT_EQ(bench.call("worldoption_status", id_args(spec)).json, "null");
    EXPECT_EQ(bench.failure("worldoption_repair", id_args(spec)).rfind("worldoption_repair failed: invalid spec: ", 0), 0u);
    write_text(world / "WorldOption.sav", "o");
    write_text(world_root(spec) / "ffffffffffffffffffffffffffffffff" / "Level.sav", "x");
    EXPECT_EQ(bench.call("worldoption_status", id_args(spec)).json, "null");
    fs::remove_all(world_root(spec) / "ffffffffffffffffffffffffffffffff");

    // A folder of that name counts too; an earlier backup pushes the next one to "-2".
    fs::remove(world / "WorldOption.sav");
    fs::create_directories(world / "WorldOption.sav");
    write_text(world / "WorldOption.sav.migrated-backup", "earlier");
    EXPECT_EQ(bench.call("worldoption_status", id_args(spec)).json, nlohmann::json((world / "WorldOption.sav").string()).dump());
    auto repaired = bench.call("worldoption_repair", id_args(spec));
    ASSERT_TRUE(repaired.ok) << repaired.json;
    auto const backup = world / "WorldOption.sav.migrated-backup-2";
    EXPECT_EQ(repaired.json, nlohmann::json(backup.string()).dump());
    EXPECT_TRUE(fs::is_directory(backup));
    EXPECT_EQ(bench.call("worldoption_status", id_args(spec)).json, "null");
    EXPECT_EQ(log_lines(events), std::vector<std::string> { fmt::format("WorldOption.sav removed for alpha, backed up to {}", backup.string()) });
}

TEST(WorldOptionCommands, repair_is_refused_on_a_running_instance)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto parts = bench.add_puppet(spec, InstanceState::running());
    auto option = world_root(spec) / std::string { guid } / "WorldOption.sav";
    write_text(option, "o");
    EXPECT_EQ(bench.failure("worldoption_repair", id_args(spec)),
              "worldoption_repair failed: invalid spec: refusing to repair WorldOption.sav for alpha: the instance must be Stopped (or Broken with no live "
              "process), it is running");
    EXPECT_TRUE(fs::exists(option));
}

TEST(CoopDiscoveryCommands, discovers_under_the_chosen_root_and_remembers_an_early_cancel)
{
    InstanceBench bench;
    auto root = bench.data / "SaveGames";
    write_coop(root / "76561198000000000", false);
    auto found = bench.call("coop_saves_discover", { { "requestId", "0190a6e2-7c3d-7b1e-8f00-000000000001" }, { "root", root.string() } });
    ASSERT_TRUE(found.ok) << found.json;
    auto page = nlohmann::json::parse(found.json);
    ASSERT_EQ(page["saves"].size(), 1u);
    EXPECT_EQ(page["saves"][0]["world_guid"], guid);
    EXPECT_TRUE(page["stop_reason"].is_null());

    auto const id = "0190a6e2-7c3d-7b1e-8f00-000000000002";
    EXPECT_EQ(bench.call("coop_saves_cancel", { { "requestId", "not a uuid" } }).json, "null");
    EXPECT_EQ(bench.call("coop_saves_cancel", { { "requestId", id } }).json, "null");
    auto cancelled = nlohmann::json::parse(bench.call("coop_saves_discover", { { "requestId", id }, { "root", root.string() } }).json);
    EXPECT_EQ(cancelled["stop_reason"], "cancelled");
    EXPECT_EQ(cancelled["candidates_scanned"], 0);

    EXPECT_EQ(bench.failure("coop_saves_discover", { { "requestId", "nope" } }).rfind("parse co-op discovery request id failed: ", 0), 0u);
}

// A pipe named Level.sav would hold the open for as long as nobody writes to it, and with it a pool thread (and,
// for execute, the world operation): both commands refuse it by name at once.
TEST(MigrationCommands, a_pipe_named_level_sav_is_refused_by_name_without_waiting_on_it)
{
    InstanceBench bench;
    nothing_listens(bench);
    auto spec = bench.add(bench.spec(1, "alpha"));
    auto source = write_coop(bench.data / "coop", false);
    fs::remove(source / "Level.sav");
    ASSERT_EQ(::mkfifo((source / "Level.sav").c_str(), 0666), 0);
    nlohmann::json args = { { "id", spec.id.text() }, { "sourceDir", source.string() } };
    for (auto const* command : { "migration_preflight", "migration_execute" }) {
        SCOPED_TRACE(command);
        auto const text = bench.failure(command, args);
        EXPECT_NE(text.find("/Level.sav is neither a file nor a folder (a pipe, socket or device); refusing to migrate it"), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(world_root(spec))) << "nothing was copied";
    // The world operation was given back: a backup may run again.
    auto held = ward::instance::WorldOpGuard::claim(bench.manager->world_op_state(), spec.id);
    EXPECT_TRUE(held);
}

// A small volume of its own (tmpfs) for the install: a migration that cannot fit with its margin is refused before
// a byte is written, in the restore's words; one that fits goes ahead.
struct SmallVolume {
    fs::path at;
    bool mounted { false };
    SmallVolume(fs::path where, std::string_view size)
        : at(std::move(where))
    {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, fmt::format("size={},mode=0700", size).c_str()) == 0;
    }
    ~SmallVolume()
    {
        if (mounted)
            (void)::umount2(at.c_str(), MNT_DETACH);
    }
    std::uint64_t used() const
    {
        struct statvfs info {};
        EXPECT_EQ(::statvfs(at.c_str(), &info), 0);
        return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    }
};

TEST(MigrationCommands, a_migration_that_would_not_fit_its_volume_is_refused_before_a_byte_is_written)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small volume needs root";
    struct Row {
        std::string_view size;
        bool fits;
    };
    for (auto const row : { Row { "16m", false }, Row { "256m", true } }) {
        SCOPED_TRACE(row.size);
        InstanceBench bench;
        nothing_listens(bench);
        SmallVolume volume { bench.data / "volume", row.size };
        ASSERT_TRUE(volume.mounted) << "mount tmpfs: " << std::strerror(errno);
        auto spec = bench.spec(1, "alpha");
        spec.install_dir = volume.at / "alpha";
        fs::create_directories(spec.install_dir);
        bench.add(spec);
        auto source = write_coop(bench.data / "coop", false);
        write_text(source / "Players" / "big.sav", std::string(2 << 20, 'p'));
        auto const used_before = volume.used();
        auto answer = bench.call("migration_execute", { { "id", spec.id.text() }, { "sourceDir", source.string() } });
        if (row.fits) {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_TRUE(fs::exists(world_root(spec) / std::string { guid } / "Players" / "big.sav"));
            continue;
        }
        auto const text = failure_text("migration_execute", answer);
        EXPECT_TRUE(text.starts_with("migration_execute failed: invalid spec: Migration refused: not enough free disk space on ")) << text;
        // The sizes in the unit they reach: a world of megabytes never reads "0.0 GB free, but … roughly 0.1 GB".
        EXPECT_NE(text.find(": 16.0 MB free, but the world needs roughly 66.0 MB with a margin."), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(" with a margin. Free up space and try again; nothing was copied.")) << text;
        EXPECT_FALSE(fs::exists(world_root(spec))) << "no folder was made on the volume";
        EXPECT_EQ(volume.used(), used_before) << "no byte was written on the volume";
    }
}

} // namespace
} // namespace hostwarden::commands::testing::migration_commands_tests

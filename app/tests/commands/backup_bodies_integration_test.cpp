#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <regex>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <ward/api/rest_client.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/proc/platform.h>
#include <ward/rt/clock.h>
#include <ward/rt/runtime.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/files.h>
#include <ward/testing/second_account.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

extern char** environ;

namespace backup_bodies_tests {
namespace {

using namespace std::chrono_literals;
using namespace hostwarden::commands;
namespace fs = std::filesystem;
namespace core = ward::core;
namespace instance = ward::instance;
using instance::InstanceState;

constexpr std::string_view world_guid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view cold_level = "the world as it was when the server stopped";
constexpr std::string_view password = "bk-s3cret";

/// The world operation a restore would begin, in an optional: a task's result must have an empty form.
boost::asio::awaitable<std::optional<core::CoreErrorOr<instance::WorldOpGuard>>> begin_restore(std::shared_ptr<instance::InstanceManager> manager, core::InstanceSpec spec)
{
    co_return co_await instance::begin_instance_world_op(std::move(manager), std::move(spec), "restore");
}

/// An install holding the fake game server, with a world, and a manager that knows it as `alpha` in the state
/// the case gives; the program's shared state over a data folder without settings (backups go to its `backups`),
/// and a dispatcher over the registered bodies. The fake server runs when `serve` says so; the manager's clock is
/// a ManualClock that `call` moves on while a command waits on it.
struct BackupNowBench {
    ward::testing::TempDir install { "backup-now-install" };
    ward::testing::TempDir data { "backup-now-data" };
    ward::rt::ManualClock clock;
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<instance::InstanceManager> manager;
    std::shared_ptr<hostwarden::startup::AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
    core::InstanceSpec spec;
    pid_t server { 0 };

    BackupNowBench(InstanceState initial, bool serve, std::string const& faults = {})
    {
        auto const exe = install.path / ward::proc::server_executables.shipping;
        fs::create_directories(exe.parent_path());
        fs::copy_file(WARD_FAKE_PALSERVER, exe);
        ward::testing::write_text(exe.parent_path() / "fake-palserver.ini", faults);
        ward::testing::write_text(install.path / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini",
            fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword=\"{}\",RESTAPIEnabled=True,RESTAPIPort=0)\n", password));
        ward::testing::write_text(level_sav(), cold_level);

        spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
        spec.name = "Alpha";
        spec.slug = "alpha";
        spec.install_dir = install.path;
        spec.admin_password = std::string { password };
        spec.ports = { 0, 0, 1 }; // Port 1: nothing answers there unless the server is started.
        if (serve)
            spec.ports.rest = start_server(exe);

        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<instance::ControlFactory const>([](core::InstanceSpec const& spec) -> core::ControlPlaneHandle {
            return std::make_shared<ward::api::RestClient>(spec.ports.rest, spec.admin_password,
                ward::api::RestProfile { .timeout = ward::testing::eventually_budget, .poll = false, .retry_delay = 50ms });
        });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.clock = &clock;
        manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));
        {
            auto held = manager->lock_entries();
            auto handle = manager->register_instance(held, instance::InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
            held.entries().emplace(spec.id, instance::InstanceEntry { spec, handle });
        }

        state = std::make_shared<hostwarden::startup::AppState>(hostwarden::startup::AppState {
            .settings_store = hostwarden::appsettings::AppSettingsStore { data.path / "app.json" },
            .data_root = data.path,
            .manager = manager,
            .notifier = {},
            .steam = {},
            .create_lock = {},
            .launch_at_login = {},
            .file_manager = {},
        });
        auto managed = std::make_shared<StateMap>();
        managed->manage(state);
        dispatcher = std::make_unique<Dispatcher>(command_list(), runtime.executor(), managed);
    }

    ~BackupNowBench()
    {
        dispatcher->stop(ward::testing::eventually_budget);
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
    }

    fs::path level_sav() const { return install.path / "Pal/Saved/SaveGames/0" / world_guid / "Level.sav"; }
    fs::path backup_folder() const { return data.path / "backups" / "alpha"; }

    std::uint16_t start_server(fs::path const& exe)
    {
        auto const ports = install.path / "server.ports";
        std::vector<std::string> args { exe.string(), "-port=0", "-queryport=0", "-portsfile=" + ports.string(), "-logformat=text" };
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int const spawned = ::posix_spawn(&server, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("the fake server could not be started");
        // The server writes the line through a rename, so a reader sees it whole or not at all.
        std::string line;
        auto const listens = [&] {
            std::ifstream in { ports };
            return std::getline(in, line) && line.contains("rest=");
        };
        if (!ward::testing::eventually(listens))
            throw std::runtime_error("the fake server never listened");
        return static_cast<std::uint16_t>(std::stoul(line.substr(line.find("rest=") + 5)));
    }

    enum class Time : std::uint8_t { Advances, Stands };

    /// Waits for the future; with `Time::Advances` the manager's clock moves on whenever something waits on it.
    template<typename T>
    T settle(std::future<T> future, Time time = Time::Advances)
    {
        auto const answered = [&] {
            if (future.wait_for(1ms) == std::future_status::ready)
                return true;
            if (time == Time::Advances && clock.waiters() > 0)
                clock.advance(100ms);
            return false;
        };
        if (!ward::testing::eventually(answered))
            throw std::runtime_error("no answer within the wait's budget");
        return future.get();
    }

    Answer call(std::string name, nlohmann::json args, Time time = Time::Advances)
    {
        auto answered = std::make_shared<std::promise<Answer>>();
        Call call;
        call.command = name;
        call.args = std::move(args);
        call.respond = Responder { name, [answered](Answer answer) { answered->set_value(std::move(answer)); } };
        if (!dispatcher->invoke(call))
            throw std::runtime_error(name + " is not served");
        return settle(answered->get_future(), time);
    }
    Answer backup_now() { return call("backup_now", { { "id", spec.id.text() } }); }
    Answer backups_list() { return call("backups_list", { { "id", spec.id.text() } }); }

    /// The manifest of the archive a `backup_now` answered.
    core::backup::BackupManifest manifest_of(nlohmann::json const& record) const
    {
        fs::path const path = record.at("path").get<std::string>();
        auto archive = core::backup::open_backup_archive(path).value();
        return core::backup::read_backup_manifest(archive, path).value();
    }

    std::string failure_of(Answer const& answer) const
    {
        EXPECT_FALSE(answer.ok) << answer.json;
        return nlohmann::json::parse(answer.json).get<std::string>();
    }
};

TEST(BackupNow, a_stopped_server_is_archived_cold_without_contacting_the_server)
{
    BackupNowBench bench { InstanceState::stopped(), true };
    auto answer = bench.backup_now();
    ASSERT_TRUE(answer.ok) << answer.json;
    auto record = nlohmann::json::parse(answer.json);
    EXPECT_TRUE(std::regex_match(answer.json, std::regex { R"(\{"path":"[^"]+","slug":"alpha","world_guid":"0123456789abcdef0123456789abcdef","buildid":null,)"
                                                           R"("created_utc_ms":\d+\.0,"file_count":2,"total_bytes":\d+\.0,"archive_bytes":\d+\.0\})" }))
        << "the members in their order, the 64-bit values as doubles, no instance id: " << answer.json;
    EXPECT_EQ(ward::testing::read_text(bench.level_sav()), cold_level) << "the running server was never asked to save";
    auto manifest = bench.manifest_of(record);
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (auto const& file : manifest.files)
        files.emplace_back(file.path, file.size);
    auto const settings_size = fs::file_size(bench.install.path / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini");
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>> { { "config/PalWorldSettings.ini", settings_size }, { "world/Level.sav", cold_level.size() } }));
    EXPECT_EQ(record.at("world_guid"), world_guid);
    EXPECT_EQ(fs::path(record.at("path").get<std::string>()).parent_path(), bench.backup_folder());

    auto listed = bench.backups_list();
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(nlohmann::json::parse(listed.json), nlohmann::json::array({ record })) << "the listing shows the new archive as backup_now answered it";
}

TEST(BackupNow, a_running_server_saves_first_and_its_saved_world_is_archived)
{
    BackupNowBench bench { InstanceState::running(), true };
    auto answer = bench.backup_now();
    ASSERT_TRUE(answer.ok) << answer.json;
    auto const saved = ward::testing::read_text(bench.level_sav());
    EXPECT_NE(saved, cold_level) << "the server wrote its world when asked to save";
    auto manifest = bench.manifest_of(nlohmann::json::parse(answer.json));
    bool found_size = false;
    for (auto const& file : manifest.files)
        found_size = found_size || (file.path == "world/Level.sav" && file.size == saved.size());
    EXPECT_TRUE(found_size) << "the archive holds the world as the server saved it";
}

TEST(BackupNow, refusals_answer_the_operator_sentence_and_archive_nothing)
{
    struct Case {
        char const* name;
        InstanceState initial;
        bool serve;
        std::string faults;
        bool hold_restore;
        std::string expected; // The error's whole text; the answer shows it cleaned and cut as every failure is.
    };
    std::vector<Case> const cases {
        { "the save is refused", InstanceState::running(), true, "save=refuse\n", false,
          "invalid spec: backup of alpha was abandoned: the running server did not accept the save request (" },
        { "a restore owns the install", InstanceState::stopped(), false, "", true,
          "invalid spec: backup of alpha was skipped: the install directory is busy (Stopped) — a restore, migration, WorldOption repair, install or "
          "update owns it right now, and archiving a world while one of those is moving it would capture a half-written copy. Nothing was archived and the existing "
          "backups are untouched." },
    };
    for (auto const& c : cases) {
        BackupNowBench bench { c.initial, c.serve, c.faults };
        std::optional<instance::WorldOpGuard> restore;
        if (c.hold_restore) {
            auto begun = bench.settle(boost::asio::co_spawn(bench.runtime.executor(), begin_restore(bench.manager, bench.spec), boost::asio::use_future),
                // The occupancy probe's budget must not run out before the refused connection is seen.
                BackupNowBench::Time::Stands);
            ASSERT_TRUE(begun && *begun) << c.name << ": " << (begun ? begun->error().text() : "no answer");
            restore.emplace(std::move(**begun));
        }
        auto const text = bench.failure_of(bench.backup_now());
        auto const shown = hostwarden::error::clean_user_error_text(c.expected);
        auto const known = shown.ends_with(hostwarden::error::truncation_marker) ? shown.substr(0, shown.size() - hostwarden::error::truncation_marker.size()) : shown;
        EXPECT_TRUE(text.starts_with("backup_now failed: " + known)) << c.name << ": " << text;
        EXPECT_FALSE(fs::exists(bench.backup_folder()) && !fs::is_empty(bench.backup_folder())) << c.name << ": nothing was archived";
        EXPECT_EQ(ward::testing::read_text(bench.level_sav()), cold_level) << c.name;
    }
}

TEST(BackupCommands, an_unknown_instance_or_a_malformed_id_is_refused_before_anything_is_read)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    auto const other = "0190a6e2-7c3d-7b1e-8f00-1234567890ab";
    for (auto const* command : { "backups_list", "backup_now" }) {
        EXPECT_EQ(bench.failure_of(bench.call(command, { { "id", other } })), fmt::format("{} failed: invalid spec: unknown instance {}", command, other));
        EXPECT_TRUE(bench.failure_of(bench.call(command, { { "id", "abc" } })).starts_with("parse instance id failed: ")) << command;
    }
    EXPECT_FALSE(fs::exists(bench.data.path / "backups"));
}

TEST(BackupCommands, an_instance_without_backups_lists_an_empty_array)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    auto listed = bench.backups_list();
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(listed.json, "[]");
}

/// The permission bits of what is at `path`, not following a link.
mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// Every folder at or under `root` is 0700 and every file 0600.
void expect_private_tree(fs::path const& root)
{
    EXPECT_EQ(mode_of(root), 0700u) << root;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
}

// A backup and a restore leave the admin password only where the operator alone can read it: the archive in its
// folder, and the archived configuration the restore places beside the live one.
TEST(BackupAndRestore, what_holds_the_admin_password_is_the_operators_alone)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    auto made = bench.backup_now();
    ASSERT_TRUE(made.ok) << made.json;
    fs::path const archive = nlohmann::json::parse(made.json).at("path").get<std::string>();
    EXPECT_EQ(mode_of(archive), 0600u);
    EXPECT_EQ(mode_of(bench.backup_folder()), 0700u);

    // The clock stands: the restore's occupancy probe then ends on the refused connection, not on its budget.
    auto restored = bench.call("backup_restore", { { "id", bench.spec.id.text() }, { "zipPath", archive.string() } }, BackupNowBench::Time::Stands);
    ASSERT_TRUE(restored.ok) << restored.json;
    auto const config = bench.install.path / "Pal/Saved/Config/.restored-config";
    ASSERT_TRUE(ward::testing::read_text(config / "PalWorldSettings.ini").contains(password)) << "the restored configuration holds the secret";
    expect_private_tree(config);
}


// A folder above the backup root that is root's (or the operator's) and sticky lets others add entries but not
// rename the backup folder away: backups are taken and listed there.
TEST(BackupFolderParents, a_sticky_parent_of_the_backup_root_is_accepted)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    ASSERT_EQ(::chmod(bench.data.path.c_str(), 01777), 0);
    auto made = bench.backup_now();
    ASSERT_TRUE(made.ok) << made.json;
    auto listed = bench.backups_list();
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(nlohmann::json::parse(listed.json), nlohmann::json::array({ nlohmann::json::parse(made.json) }));
}

// Every file below `folder`, by name (links not followed).
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(folder, ec))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The instance folder exchanged with a link to a decoy after it was judged, at the first file opened in it: what
// was judged is what is written to and read from, so nothing lands in the decoy and nothing is read from it.
struct SwappedFolder {
    BackupNowBench& bench;
    fs::path decoy { bench.data.path / "decoy" };
    fs::path spare { bench.data.path / "spare" };
    fs::path real { spare / "alpha.swap" }; // Where the judged folder is once exchanged.
    std::optional<ward::testing::FolderSwapper> swapper;

    explicit SwappedFolder(BackupNowBench& on) : bench(on)
    {
        fs::create_directories(decoy);
        fs::create_directories(spare);
        ::chmod(decoy.c_str(), 0700);
    }
    bool arm()
    {
        swapper.emplace(::geteuid(), ::getegid(), bench.backup_folder(), decoy, spare);
        return swapper->armed();
    }
};

TEST(BackupFolderSwap, a_backup_never_lands_in_a_decoy_swapped_in_after_the_check)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    ASSERT_TRUE(bench.backup_now().ok) << "the folder and a first archive are made";
    SwappedFolder swap { bench };
    ASSERT_TRUE(swap.arm());
    auto const before = names_in(bench.backup_folder());

    auto made = bench.backup_now();
    ASSERT_TRUE(swap.swapper->wait_swapped());
    EXPECT_EQ(names_in(swap.decoy), std::vector<std::string> {}) << "nothing was written to the decoy";
    auto const now = names_in(swap.real);
    EXPECT_TRUE(std::none_of(now.begin(), now.end(), [](std::string const& name) { return name.ends_with(".part"); })) << "no partial archive is left";
    if (made.ok) {
        auto const name = fs::path { nlohmann::json::parse(made.json).at("path").get<std::string>() }.filename().string();
        EXPECT_TRUE(std::find(now.begin(), now.end(), name) != now.end()) << "the archive reported written lies in the judged folder: " << made.json;
        auto archive = ward::core::backup::open_backup_archive(swap.real / name);
        ASSERT_TRUE(archive) << archive.error().text();
        EXPECT_TRUE(ward::core::backup::read_backup_manifest(*archive, swap.real / name)) << "it is whole";
    } else {
        EXPECT_EQ(now, before) << "a refused backup leaves the judged folder as it was";
    }
}

TEST(BackupFolderSwap, a_restore_never_reads_a_forged_archive_swapped_in_after_the_check)
{
    BackupNowBench bench { InstanceState::stopped(), false };
    auto made = bench.backup_now();
    ASSERT_TRUE(made.ok) << made.json;
    fs::path const archive = nlohmann::json::parse(made.json).at("path").get<std::string>();
    // The forged archive: another world, its manifest's digests right, under the real archive's name in the decoy.
    constexpr std::string_view forged_world = "the other account's world";
    ward::testing::write_text(bench.level_sav(), std::string { forged_world });
    auto forged = bench.backup_now();
    ASSERT_TRUE(forged.ok) << forged.json;
    SwappedFolder swap { bench };
    fs::rename(nlohmann::json::parse(forged.json).at("path").get<std::string>(), swap.decoy / archive.filename());
    constexpr std::string_view live_world = "the world in place before the restore";
    ward::testing::write_text(bench.level_sav(), std::string { live_world });
    ASSERT_TRUE(swap.arm());

    auto restored = bench.call("backup_restore", { { "id", bench.spec.id.text() }, { "zipPath", archive.string() } }, BackupNowBench::Time::Stands);
    ASSERT_TRUE(swap.swapper->wait_swapped());
    auto const level = ward::testing::read_text(bench.level_sav());
    EXPECT_NE(level, forged_world) << "the decoy's world never went live";
    EXPECT_EQ(level, restored.ok ? cold_level : live_world) << restored.json;
}

} // namespace
} // namespace backup_bodies_tests

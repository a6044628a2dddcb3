#include "actor/actor_support.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <ward/core/backup/rotation.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/instance/actor/update.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace update_tests {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::SteamOp;

constexpr std::string_view guid = "0123456789ABCDEF0123456789ABCDEF";

void write_world(ActorBench& bench)
{
    auto dir = core::save::backup_save_games_root(bench.install.path) / std::string { guid };
    fs::create_directories(dir);
    ward::testing::write_text(dir / "Level.sav", "world");
}

void write_settings(ActorBench& bench)
{
    auto path = core::settings_ini_path(bench.install.path);
    fs::create_directories(path.parent_path());
    ward::testing::write_text(path, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Alpha\",AdminPassword=\"s3cret\")\n");
}

/// An actor with an owner whose backup root is `root` (none: an owner without a backup root).
struct UpdateBench {
    ActorBench bench;
    ward::testing::TempDir backups { "update-backups" };
    std::optional<InstallPermit> held; // A world operation's permit.

    explicit UpdateBench(InstanceState initial = InstanceState::stopped(), bool with_backup_root = true)
        : bench(ActorBench::Options { .initial = std::move(initial) })
    {
        bench.actor->owner = std::make_shared<ScheduleContext>();
        if (with_backup_root)
            bench.actor->owner->set({ .backup_root = backups.path, .keep_last = 5 });
        bench.steam->answers.install_or_update.set_default(core::CoreErrorOr<std::uint64_t> { 101 });
        bench.steam->answers.remote_buildid.set_default(core::CoreErrorOr<std::uint64_t> { 101 });
    }

    std::pair<bool, std::vector<InstanceState>> update(std::optional<std::uint64_t> dispatched_for = std::nullopt, bool validate = false)
    {
        return bench.run(testing::recording_states(*bench.actor, run_update(*bench.actor, dispatched_for, validate)));
    }

    std::vector<note::RefusedCommand> refusals()
    {
        std::vector<note::RefusedCommand> out;
        for (auto const& n : bench.drain_notes())
            if (auto const* refused = n.get_if<note::RefusedCommand>())
                out.push_back(*refused);
        return out;
    }

    std::size_t steam_calls(SteamOp op) const
    {
        auto calls = bench.steam->calls();
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [op](auto const& call) { return call.op == op; }));
    }
};

/// Sends `commands` to the mailbox once `calls` has seen a first call (the code under test reached that step).
asio::awaitable<void> send_when_called(rt::LatestReceiver<std::size_t> calls, rt::MailboxSender<ActorCommand> mailbox, std::vector<ActorCommand> commands,
    std::optional<ward::testing::Release> release)
{
    while (calls.current() == 0) {
        auto woke = co_await rt::first_ready(calls);
        if (!woke)
            co_return;
        (void)calls.take();
    }
    if (release)
        release->release();
    for (auto& command : commands)
        (void)mailbox.try_send(std::move(command));
}

asio::awaitable<bool> update_meanwhile(Actor& actor, asio::awaitable<void> meanwhile, std::optional<std::uint64_t> dispatched_for, bool validate)
{
    asio::co_spawn(co_await asio::this_coro::executor, std::move(meanwhile), asio::detached);
    co_return co_await run_update(actor, dispatched_for, validate);
}

std::vector<InstanceState> phases(std::initializer_list<UpdatePhase> list)
{
    std::vector<InstanceState> out;
    for (auto phase : list)
        out.push_back(InstanceState::updating(phase));
    return out;
}

TEST(RunUpdate, a_running_server_is_drained_backed_up_updated_verified_and_relaunched)
{
    UpdateBench b { InstanceState::running() };
    auto server = b.bench.give_live_server();
    server->exit_with(0);
    write_world(b.bench);
    write_settings(b.bench);
    auto [end, states] = b.update(101);
    EXPECT_FALSE(end);
    auto expected = phases({ UpdatePhase::Draining, UpdatePhase::Snapshotting, UpdatePhase::SteamCmd, UpdatePhase::VerifyingBuild, UpdatePhase::Relaunching });
    expected.push_back(InstanceState::starting());
    expected.push_back(InstanceState::running());
    EXPECT_EQ(states, expected);
    EXPECT_EQ(b.bench.processes->launches().size(), 1u) << "relaunched";
    EXPECT_EQ(core::backup::list_zip_files(b.backups.path / "alpha").size(), 1u) << "the world was archived";
    EXPECT_EQ(std::distance(fs::directory_iterator(b.bench.install.path / "config-backups"), fs::directory_iterator {}), 1) << "the settings were kept";
    auto calls = b.bench.steam->calls();
    auto install = std::find_if(calls.begin(), calls.end(), [](auto const& call) { return call.op == SteamOp::InstallOrUpdate; });
    ASSERT_NE(install, calls.end());
    EXPECT_EQ(install->target_buildid, 101u);
    EXPECT_FALSE(install->validate);
}

TEST(RunUpdate, a_stopped_server_is_updated_without_a_drain_and_left_stopped_and_a_verify_runs_the_validate_pass)
{
    for (bool validate : { false, true }) {
        SCOPED_TRACE(validate ? "verify" : "update");
        UpdateBench b;
        auto [end, states] = b.update(std::nullopt, validate);
        EXPECT_FALSE(end);
        auto expected = phases({ UpdatePhase::Draining, UpdatePhase::Snapshotting, UpdatePhase::SteamCmd, UpdatePhase::VerifyingBuild });
        expected.push_back(InstanceState::stopped());
        EXPECT_EQ(states, expected);
        EXPECT_TRUE(b.bench.processes->launches().empty());
        EXPECT_TRUE(b.bench.control->calls().empty()) << "no stop was attempted";
        auto calls = b.bench.steam->calls();
        auto install = std::find_if(calls.begin(), calls.end(), [](auto const& call) { return call.op == SteamOp::InstallOrUpdate; });
        ASSERT_NE(install, calls.end());
        EXPECT_EQ(install->validate, validate);
        EXPECT_EQ(b.bench.handle->install_permits->available(), 1u);
    }
}

struct Refusal {
    char const* what;
    std::function<void(UpdateBench&)> arrange;
    bool validate;
    std::string_view reason;
    bool with_backup_root { true };
};

TEST(RunUpdate, every_refusal_before_the_drain_changes_nothing_and_names_the_update_in_the_refused_cell)
{
    Refusal const cases[] = {
        { "no room for a download", [](UpdateBench& b) { b.bench.actor->policy.update_free_space = std::numeric_limits<std::uint64_t>::max(); }, false,
            "the install volume does not have room for a full server download" },
        { "no room for a verify", [](UpdateBench& b) { b.bench.actor->policy.verify_free_space = std::numeric_limits<std::uint64_t>::max(); }, true,
            "the install volume does not have room for Steam to re-check this install's files" },
        { "a world and no backup root", [](UpdateBench& b) { write_world(b.bench); }, false,
            "this instance holds a world and no backup root is configured, so it cannot be archived before SteamCMD rewrites the install", false },
        { "a world operation holds the permit", [](UpdateBench& b) { b.held = b.bench.actor->install_permits->try_acquire(); }, false,
            "a restore, migration or WorldOption repair owns this instance's install directory right now" },
    };
    for (auto const& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        UpdateBench b { InstanceState::running(), refusal.with_backup_root };
        auto server = b.bench.give_live_server();
        b.bench.actor->install_permit.reset(); // A live server's permit would let the update through.
        refusal.arrange(b);
        b.bench.actor->cells->received_commands.store(7);
        auto [end, states] = b.update(std::nullopt, refusal.validate);
        EXPECT_FALSE(end);
        EXPECT_TRUE(states.empty()) << states.front().text();
        EXPECT_TRUE(server->running());
        EXPECT_TRUE(b.bench.steam->calls().empty());
        auto refusals = b.refusals();
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals.front().command, "Update");
        EXPECT_EQ(refusals.front().reason, refusal.reason);
        EXPECT_EQ(b.bench.handle->refused_command(), 7u);
    }
}

struct BuildCase {
    char const* what;
    std::optional<std::uint64_t> dispatched_for;
    std::uint64_t installed;
    core::CoreErrorOr<std::uint64_t> remote;
    std::optional<std::string> broken; // None: the update ends Stopped.
    bool unconfirmed { false };
};

TEST(RunUpdate, the_installed_build_is_judged_against_the_depot)
{
    BuildCase const cases[] = {
        { "verified", 100, 100, 100, std::nullopt },
        { "mismatch", std::nullopt, 100, 99, "build verification failed: installed 100, remote 99" },
        { "depot regression", 101, 100, 100,
            "build verification failed: installed 100, and the depot now answers 100, which is older than the build 101 this update was dispatched for. That "
            "is a depot regression or a probe that never reached Steam, not a verified update." },
        { "Steam published a newer build meanwhile", 100, 100, 102, std::nullopt },
        { "a newer build without a dispatched one is still a mismatch", std::nullopt, 100, 102, "build verification failed: installed 100, remote 102" },
        { "depot unreadable", std::nullopt, 100, core::fail(core::CoreError::steam("no answer")), std::nullopt, true },
        { "depot unreadable below the dispatched build", 101, 100, core::fail(core::CoreError::steam("no answer")),
            "build verification failed: this update installed build 100, which is older than the build 101 it was dispatched for, and the depot could not "
            "be asked to explain the difference: steam error: no answer" },
    };
    for (auto const& build : cases) {
        SCOPED_TRACE(build.what);
        UpdateBench b { InstanceState::stopped(), false };
        b.bench.steam->answers.install_or_update.set_default(core::CoreErrorOr<std::uint64_t> { build.installed });
        b.bench.steam->answers.remote_buildid.set_default(build.remote);
        auto [end, states] = b.update(build.dispatched_for);
        EXPECT_FALSE(end);
        EXPECT_EQ(b.bench.state(), build.broken ? InstanceState::broken(*build.broken) : InstanceState::stopped()) << b.bench.state().text();
        auto notes = b.bench.drain_notes();
        bool const unconfirmed = std::any_of(notes.begin(), notes.end(), [](ActorNote const& n) { return n.is<note::TransitionUnconfirmed>(); });
        EXPECT_EQ(unconfirmed, build.unconfirmed);
    }
}

TEST(RunUpdate, a_failed_steamcmd_run_leaves_the_instance_broken_with_its_error)
{
    UpdateBench b { InstanceState::stopped(), false };
    b.bench.steam->answers.install_or_update.set_default(core::fail(core::CoreError::steam("disk full")));
    auto [end, states] = b.update();
    EXPECT_FALSE(end);
    EXPECT_EQ(b.bench.state(), InstanceState::broken("steamcmd update failed: steam error: disk full")) << b.bench.state().text();
    EXPECT_EQ(b.steam_calls(SteamOp::RemoteBuildid), 0u);
}

TEST(RunUpdate, an_update_of_an_instance_never_installed_seeds_its_settings_file)
{
    UpdateBench b { InstanceState::not_installed(), false };
    ward::testing::write_text(b.bench.install.path / "DefaultPalWorldSettings.ini",
        "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Default\",RESTAPIEnabled=False,RESTAPIPort=8212)\n");
    auto [end, states] = b.update();
    EXPECT_FALSE(end);
    EXPECT_EQ(b.bench.state(), InstanceState::stopped()) << b.bench.state().text();
    auto text = ward::testing::read_text(core::settings_ini_path(b.bench.install.path));
    EXPECT_NE(text.find("RESTAPIEnabled=True"), std::string::npos) << text;
}

TEST(RunUpdate, a_shutdown_before_anything_was_touched_drops_the_update_and_leaves_the_server_running)
{
    UpdateBench b { InstanceState::running() };
    auto server = b.bench.give_live_server();
    ASSERT_EQ(b.bench.handle->try_send(command::Start {}), rt::SendStatus::Sent);
    ASSERT_EQ(b.bench.handle->try_send(command::Shutdown {}), rt::SendStatus::Sent);
    auto [end, states] = b.update();
    EXPECT_FALSE(end);
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(server->running());
    ASSERT_EQ(b.bench.actor->parked.size(), 1u);
    EXPECT_TRUE(b.bench.actor->parked.front().is<command::Shutdown>());
}

TEST(RunUpdate, a_shutdown_during_a_later_wait_leaves_the_instance_broken_and_ends_the_actor)
{
    enum class Phase { Sizing, Backup, Download, Verify };
    for (auto phase : { Phase::Sizing, Phase::Backup, Phase::Download, Phase::Verify }) {
        SCOPED_TRACE(static_cast<int>(phase));
        UpdateBench b { InstanceState::running() };
        auto server = b.bench.give_live_server();
        server->exit_with(0);
        write_world(b.bench);
        std::optional<ward::testing::Release> hang;
        rt::LatestReceiver<std::size_t> trigger;
        switch (phase) {
        case Phase::Sizing: trigger = b.bench.control->answers.shutdown.watch_calls(); break; // The drain does not serve the mailbox.
        case Phase::Backup: trigger = b.bench.steam->answers.installed_buildid.watch_calls(); break; // Read just before the archive is written.
        case Phase::Download:
            hang = b.bench.steam->answers.install_or_update.push_hang(core::CoreErrorOr<std::uint64_t> { 101 });
            trigger = b.bench.steam->answers.install_or_update.watch_calls();
            break;
        case Phase::Verify:
            hang = b.bench.steam->answers.remote_buildid.push_hang(core::CoreErrorOr<std::uint64_t> { 101 });
            trigger = b.bench.steam->answers.remote_buildid.watch_calls();
            break;
        }
        auto meanwhile = send_when_called(std::move(trigger), b.bench.handle->mailbox, { command::Shutdown {} }, std::nullopt);
        bool const end = b.bench.run(update_meanwhile(*b.bench.actor, std::move(meanwhile), std::nullopt, false));
        EXPECT_TRUE(end);
        EXPECT_EQ(b.bench.state(), InstanceState::broken("the update was cancelled before it finished")) << b.bench.state().text();
        EXPECT_TRUE(b.bench.processes->launches().empty());
        if (phase == Phase::Backup) {
            EXPECT_TRUE(core::backup::list_zip_files(b.backups.path / "alpha").empty()) << "the cancelled archive is gone";
            EXPECT_EQ(b.steam_calls(SteamOp::InstallOrUpdate), 0u) << "SteamCMD never ran";
        }
        if (phase == Phase::Sizing) {
            EXPECT_EQ(b.steam_calls(SteamOp::InstallOrUpdate), 0u);
        }
        if (hang)
            hang->release();
    }
}

TEST(RunUpdate, a_stop_during_the_download_lets_the_update_finish_and_leaves_the_server_stopped)
{
    UpdateBench b { InstanceState::running(), false };
    auto server = b.bench.give_live_server();
    server->exit_with(0);
    auto hang = b.bench.steam->answers.install_or_update.push_hang(core::CoreErrorOr<std::uint64_t> { 101 });
    auto meanwhile
        = send_when_called(b.bench.steam->answers.install_or_update.watch_calls(), b.bench.handle->mailbox, { command::StopGraceful {}, command::Start {} }, std::nullopt);
    auto update = update_meanwhile(*b.bench.actor, std::move(meanwhile), std::nullopt, false);
    // The download ends once both commands were served; an update that fails before its download never sends them,
    // so the run's end also lets the releaser go.
    std::atomic<bool> ran { false };
    std::thread releaser { [&] {
        while (b.bench.handle->received_commands() < 2 && !ran.load())
            std::this_thread::yield();
        hang.release();
    } };
    bool const end = b.bench.run(std::move(update));
    ran.store(true);
    releaser.join();
    EXPECT_FALSE(end);
    EXPECT_EQ(b.bench.state(), InstanceState::stopped()) << b.bench.state().text();
    EXPECT_TRUE(b.bench.processes->launches().empty()) << "not relaunched";
    EXPECT_TRUE(b.bench.actor->parked.empty()) << "the stop met an empty queue and the Start was dropped during the download";
}

TEST(RunUpdate, a_shutdown_waiting_at_the_last_decision_stops_the_instance_without_a_relaunch)
{
    UpdateBench b { InstanceState::running(), false };
    auto server = b.bench.give_live_server();
    server->exit_with(0);
    auto hang = b.bench.steam->answers.remote_buildid.push_hang(core::CoreErrorOr<std::uint64_t> { 101 });
    // The depot answers and the Shutdown arrives together: the answer wins the wait, the Shutdown meets the last decision.
    auto meanwhile = send_when_called(b.bench.steam->answers.remote_buildid.watch_calls(), b.bench.handle->mailbox, { command::Shutdown {} }, hang);
    bool const end = b.bench.run(update_meanwhile(*b.bench.actor, std::move(meanwhile), std::nullopt, false));
    EXPECT_TRUE(end);
    EXPECT_EQ(b.bench.state(), InstanceState::stopped());
    EXPECT_TRUE(b.bench.processes->launches().empty());
}

} // namespace update_tests
} // namespace ward::instance

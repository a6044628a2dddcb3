/*
 * Checks run_install and seed_settings_file with a scripted SteamCMD, so no process is started and
 * nothing is downloaded. InstallBench prepares an install directory with default settings, and its
 * install() returns how the run ended together with the states published on the way. Commands are
 * queued before the run and are served while a hanging SteamCMD answer keeps the install open;
 * install_then_release lets such an answer go, and the cancellation test leaves it hanging. After
 * each run the tests compare the recorded SteamCMD calls, the notes, the permit and the settings
 * file.
 */
#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/actor/install.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::SteamCall;
using ward::testing::SteamOp;

// REST API, password, server name and player limit differ here from what expect_seeded wants, so
// those checks fail if seeding leaves the defaults as they are. Difficulty is not among the seeded
// keys and shows that the rest is kept.
constexpr std::string_view default_settings = "; the sample of the default server settings\n"
                                              "[/Script/Pal.PalGameWorldSettings]\n"
                                              "OptionSettings=(Difficulty=None,ServerName=\"Default Palworld Server\",AdminPassword=\"\","
                                              "PublicPort=8211,RESTAPIEnabled=False,RESTAPIPort=8212,ServerPlayerMaxNum=32)\n";

// Takes the bare text; the error's own text puts "steam error: " in front, as the expected reasons
// below show.
core::CoreError steam_failure(std::string text) { return core::CoreError::steam(std::move(text)); }

/// A bench in NotInstalled (or another state) whose install directory holds the server's default settings.
struct InstallBench {
    ActorBench bench;

    // The defaults are written at once so that seeding can succeed; tests of a failing seed remove
    // or overwrite the file afterwards.
    explicit InstallBench(InstanceState initial = InstanceState::not_installed())
        : bench(ActorBench::Options { .initial = std::move(initial) })
    {
        ward::testing::write_text(bench.install.path / "DefaultPalWorldSettings.ini", default_settings);
    }
    std::filesystem::path settings_path() const { return core::settings_ini_path(bench.install.path); }
    // Gives the end of the install and the states published during it, in order. A refused install
    // publishes none, so the list is empty then.
    std::pair<InstallEnd, std::vector<InstanceState>> install() { return bench.run(testing::recording_states(*bench.actor, run_install(*bench.actor))); }
    /// Commands queued before the install starts are served while SteamCMD runs (the scripted install hangs).
    void queue(ActorCommand command) { ASSERT_EQ(bench.handle->try_send(std::move(command)), rt::SendStatus::Sent); }
};

/// Lets a hung SteamCMD go on once the actor has served its mailbox and time has moved on by a second.
boost::asio::awaitable<void> release_later(rt::Clock& clock, ward::testing::Release release)
{
    // The wait uses the bench's clock, not real time, so the second passes without slowing the
    // test.
    auto later = rt::Deadline::in(clock, 1s);
    (void)co_await rt::first_ready(later);
    release.release();
}

boost::asio::awaitable<InstallEnd> install_then_release(Actor& actor, rt::Clock& clock, ward::testing::Release release)
{
    // The releaser has to be spawned before run_install is awaited: run_install does not return
    // while SteamCMD hangs, so nothing after that await could release it.
    auto releaser = release_later(clock, std::move(release));
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(releaser), boost::asio::detached);
    co_return co_await run_install(actor);
}

// Checks the five keys that seeding takes from the instance's spec, whichever file it started
// from.
void expect_seeded(core::ini::IniDoc const& doc)
{
    EXPECT_EQ(core::ini::ini_get_bool(doc, "RESTAPIEnabled"), true);
    EXPECT_EQ(core::ini::ini_get_int(doc, "RESTAPIPort"), 8212);
    EXPECT_EQ(core::ini::ini_get_str(doc, "AdminPassword"), "s3cret");
    EXPECT_EQ(core::ini::ini_get_str(doc, "ServerName"), "Alpha World");
    EXPECT_EQ(core::ini::ini_get_int(doc, "ServerPlayerMaxNum"), 16);
}

// A refusal shows in three places: one log event with the current state, one RefusedCommand note
// with the reason, and no change of state. SteamCMD is not called at all, not even to check that
// it is there.
TEST(RunInstall, is_refused_outside_not_installed_and_broken_without_touching_anything)
{
    for (auto const& state : { InstanceState::stopped(), InstanceState::running(), InstanceState::crash_loop() }) {
        SCOPED_TRACE(state.text());
        InstallBench b { state };
        rt::log::Capture capture;
        auto [end, seen] = b.install();
        EXPECT_EQ(end, InstallEnd::Continue);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(b.bench.state(), state);
        EXPECT_TRUE(b.bench.steam->calls().empty());
        auto events = capture.events_for("ward_core::actor::machine");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, "Install ignored: only valid from NotInstalled or Broken");
        EXPECT_EQ(events[0].field("state"), state.text());
        EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::RefusedCommand {
                                             .command = "Install", .reason = "Install is only available while this instance is NotInstalled or Broken." } }));
    }
}

TEST(RunInstall, is_refused_while_a_world_operation_holds_the_install_directory)
{
    InstallBench b;
    // Held in a local variable until the test ends, so the only permit is taken for the whole
    // install attempt.
    auto world_op = b.bench.handle->install_permits->try_acquire();
    ASSERT_TRUE(world_op);
    auto [end, seen] = b.install();
    EXPECT_EQ(end, InstallEnd::Continue);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(b.bench.steam->calls().empty());
    auto notes = b.bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u);
    ASSERT_TRUE(notes[0].is<note::RefusedCommand>());
    EXPECT_EQ(notes[0].get_if<note::RefusedCommand>()->reason,
        "a restore, migration or WorldOption repair owns this instance's install directory right now. Wait for it to finish, then try Install again.");
}

// Broken is the second state from which an install may start. The run first ensures SteamCMD, then
// installs with validation and without a target build, and seeds the settings before it publishes
// Stopped. Build id 42 from the scripted answer comes back in the SteamCmdFinished note.
TEST(RunInstall, from_broken_installs_with_validate_seeds_the_settings_and_is_stopped)
{
    InstallBench b { InstanceState::broken("an earlier install failed") };
    b.bench.steam->answers.install_or_update.push(core::CoreErrorOr<std::uint64_t> { 42 });
    rt::log::Capture capture;
    auto [end, seen] = b.install();
    EXPECT_EQ(end, InstallEnd::Continue);
    EXPECT_EQ(seen, (std::vector<InstanceState> { InstanceState::installing(), InstanceState::stopped() }));
    EXPECT_EQ(b.bench.steam->calls(),
        (std::vector<SteamCall> { { .op = SteamOp::EnsureSteamcmd },
            { .op = SteamOp::InstallOrUpdate, .install_dir = b.bench.install.path, .target_buildid = std::nullopt, .validate = true } }));
    auto notes = b.bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], ActorNote { note::SteamCmdFinished { .buildid = 42 } });
    EXPECT_EQ(b.bench.handle->install_permits->available(), 1u) << "the permit goes back once the install is done";
    auto doc = core::load_settings_ini(b.settings_path());
    ASSERT_TRUE(doc) << doc.error().text();
    expect_seeded(*doc);
    auto written = capture.events_for("ward_core::actor::fsops");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].message, "wrote initial server settings");
    EXPECT_EQ(written[0].field("settings"), b.settings_path().string());
    EXPECT_TRUE(capture.mentions("install finished"));
    EXPECT_FALSE(capture.mentions("s3cret")) << "the admin password is never logged";
}

TEST(SeedSettingsFile, sets_the_five_keys_over_the_defaults_or_over_the_existing_file_keeping_the_rest)
{
    struct Case {
        char const* name;
        std::optional<std::string> existing;
        std::string kept_key;
        std::string kept_value;
    };
    // The existing file of the second case has no PublicPort while the defaults do, so a
    // PublicPort in the result would mean that the two were merged.
    Case const cases[] {
        { "from DefaultPalWorldSettings.ini", std::nullopt, "Difficulty", "None" },
        { "over the existing file", "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Old\",ExpRate=2.000000,RESTAPIEnabled=False)\n",
            "ExpRate", "2.000000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench b;
        if (c.existing)
            ward::testing::write_text(b.settings_path(), *c.existing);
        // Called directly, without an install, so neither SteamCMD nor the actor's states are
        // involved.
        auto seeded = seed_settings_file(b.bench.actor->spec);
        ASSERT_TRUE(seeded) << seeded.error().text();
        EXPECT_EQ(*seeded, b.settings_path());
        auto doc = core::load_settings_ini(b.settings_path());
        ASSERT_TRUE(doc) << doc.error().text();
        expect_seeded(*doc);
        EXPECT_EQ(core::ini::ini_get_str(*doc, c.kept_key), c.kept_value);
        if (c.existing) {
            EXPECT_FALSE(core::ini::ini_get_int(*doc, "PublicPort")) << "the defaults are not read when the file exists";
        }
    }
}

// Each failure ends in Broken with a reason that names the failed step, and the permit is free
// again, so another install can be tried. The actor goes on in each case, which is why the end is
// Continue and not EndActor.
TEST(RunInstall, a_failed_steamcmd_or_settings_seed_leaves_it_broken_with_the_reason)
{
    // Each bench has its own install directory, so the expected path is worked out from the bench
    // of the running case.
    auto const defaults = [](InstallBench const& b) { return (b.bench.install.path / "DefaultPalWorldSettings.ini").string(); };
    struct Case {
        char const* name;
        std::function<void(InstallBench&)> arrange;
        std::function<std::string(InstallBench const&)> reason;
        // A failed ensure stops after one call. The other cases reach the install as well, and
        // seeding fails only after both calls.
        std::size_t steam_calls;
    };
    Case const cases[] {
        { "ensure fails",
            [](InstallBench& b) { b.bench.steam->answers.ensure_steamcmd.push(core::fail(steam_failure("the SteamCMD download failed"))); },
            [](InstallBench const&) { return std::string { "steamcmd install failed: steam error: the SteamCMD download failed" }; }, 1 },
        { "install fails",
            [](InstallBench& b) { b.bench.steam->answers.install_or_update.push(core::fail(steam_failure("steamcmd exited with status 8"))); },
            [](InstallBench const&) { return std::string { "steamcmd install failed: steam error: steamcmd exited with status 8" }; }, 2 },
        { "no defaults to seed from",
            [](InstallBench& b) { std::filesystem::remove(b.bench.install.path / "DefaultPalWorldSettings.ini"); },
            [defaults](InstallBench const& b) {
                return "writing the initial settings file failed: invalid spec: cannot seed settings from " + defaults(b) + ": ";
            },
            2 },
        { "defaults that do not parse",
            [](InstallBench& b) { ward::testing::write_text(b.bench.install.path / "DefaultPalWorldSettings.ini", "OptionSettings=(Broken"); },
            [defaults](InstallBench const& b) { return "writing the initial settings file failed: invalid spec: " + defaults(b) + ": "; }, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBench b;
        c.arrange(b);
        auto [end, seen] = b.install();
        EXPECT_EQ(end, InstallEnd::Continue);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], InstanceState::installing());
        auto const state = b.bench.state();
        auto const* broken = state.get_if<state::Broken>();
        ASSERT_TRUE(broken);
        // Only the beginning is compared, because the seeding reasons go on with details of the
        // file or parse error.
        EXPECT_TRUE(broken->reason.starts_with(c.reason(b))) << broken->reason;
        EXPECT_EQ(broken->reason.find("s3cret"), std::string::npos);
        EXPECT_EQ(b.bench.steam->calls().size(), c.steam_calls);
        EXPECT_EQ(b.bench.handle->install_permits->available(), 1u);
    }
}

// Settings are applied during the install, while StopGraceful is dropped with a log event. It is
// not parked either, so it cannot take effect after the install has finished.
TEST(RunInstall, serves_settings_and_drops_other_commands_while_steamcmd_runs)
{
    InstallBench b;
    // The answer is held back until the release, which gives the actor time to serve the three
    // queued commands; build id 7 is delivered after that.
    auto hang = b.bench.steam->answers.install_or_update.push_hang(core::CoreErrorOr<std::uint64_t> { 7 });
    b.queue(command::StopGraceful {});
    b.queue(command::SetAutoRestart { .enabled = false });
    b.queue(command::SetRssThreshold { .mb = 9000 });
    rt::log::Capture capture;
    auto end = b.bench.run(install_then_release(*b.bench.actor, b.bench.clock, hang));
    EXPECT_EQ(end, InstallEnd::Continue);
    EXPECT_EQ(b.bench.state(), InstanceState::stopped());
    EXPECT_FALSE(b.bench.actor->auto_restart);
    EXPECT_EQ(b.bench.actor->spec.rss_restart_mb, 9000u);
    // Dropped commands count as received too, so all three are included.
    EXPECT_EQ(b.bench.handle->received_commands(), 3u);
    EXPECT_TRUE(b.bench.actor->parked.empty()) << "dropped, not parked";
    std::vector<rt::log::Event> dropped;
    for (auto const& event : capture.events_for("ward_core::actor::machine"))
        if (event.message == "ignored: this instance is still installing")
            dropped.push_back(event);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("command"), "StopGraceful");
}

// Both ways of ending the actor have the same result: the hanging run is cancelled, the state
// becomes Broken and not Stopped, and the caller is told to end the actor. The answer is never
// released here, so the test ends only if the cancellation works.
TEST(RunInstall, a_shutdown_or_an_ended_mailbox_cancels_steamcmd_and_ends_the_actor_broken)
{
    for (bool shutdown : { true, false }) {
        SCOPED_TRACE(shutdown ? "Shutdown" : "ended mailbox");
        InstallBench b;
        (void)b.bench.steam->answers.install_or_update.push_hang(core::CoreErrorOr<std::uint64_t> { 7 });
        if (shutdown)
            b.queue(command::Shutdown {});
        else
            b.bench.handle.reset(); // The last sender goes.
        rt::log::Capture capture;
        auto [end, seen] = b.install();
        EXPECT_EQ(end, InstallEnd::EndActor);
        EXPECT_EQ(seen, (std::vector<InstanceState> { InstanceState::installing(), InstanceState::broken("the install was cancelled before it finished") }));
        EXPECT_EQ(b.bench.steam->answers.install_or_update.hanging(), 0u) << "the SteamCMD run was cancelled";
        // Both calls were made, so the cancellation hit the install itself and not the step that
        // ensures SteamCMD.
        EXPECT_EQ(b.bench.steam->calls().size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(b.settings_path())) << "nothing is seeded";
        // The permit must be given back on this path as well, although the actor is ending.
        EXPECT_FALSE(b.bench.actor->install_permit);
        EXPECT_TRUE(capture.mentions("the install was cancelled before it finished; the partial download was stopped and left on disk"));
    }
}

} // namespace
} // namespace ward::instance

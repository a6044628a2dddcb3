#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/actor/start.h>
#include <ward/proc/platform.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;

TEST(ServerCommandLine, holds_the_ports_and_players_then_the_lobby_then_the_extra_flags_in_order)
{
    auto spec = testing::test_spec("/srv/pal");
    EXPECT_EQ(server_command_line(spec), (std::vector<std::string> { "-port=8211", "-players=16", "-queryport=27015", "-logformat=json" }));
    spec.public_lobby = true;
    spec.extra_launch_flags = { "-useperfthreads", "-NoAsyncLoadingThread", "-EpicApp=PalServer" };
    EXPECT_EQ(server_command_line(spec), (std::vector<std::string> { "-port=8211", "-players=16", "-queryport=27015", "-logformat=json", "-publiclobby",
                                             "-useperfthreads", "-NoAsyncLoadingThread", "-EpicApp=PalServer" }));
}

TEST(ChooseServerExecutable, the_shipping_binary_when_it_is_a_file_else_the_launcher_with_a_warning)
{
    ward::testing::TempDir install { "choose" };
    auto shipping = install.path / proc::server_executables.shipping;
    {
        rt::log::Capture capture;
        EXPECT_EQ(choose_server_executable(install.path, "i"), install.path / "PalServer.sh");
        auto events = capture.events_for("ward_core::actor::machine");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, rt::log::Level::Warn);
        EXPECT_EQ(events[0].field("path"), shipping.string());
    }
    std::filesystem::create_directories(shipping); // A folder of that name is no program.
    EXPECT_EQ(choose_server_executable(install.path, "i"), install.path / "PalServer.sh");
    std::filesystem::remove(shipping);
    ward::testing::write_text(shipping, "#!/bin/true\n");
    EXPECT_EQ(choose_server_executable(install.path, "i"), shipping);
}

/// A stopped instance whose install holds the shipping binary and whose build can be read.
struct StartBench {
    ActorBench bench;

    explicit StartBench(ActorBench::Options options = {})
        : bench(std::move(options))
    {
        ward::testing::write_text(bench.install.path / proc::server_executables.shipping, "");
        bench.steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 58000 } });
    }
    bool start(bool restarting = false) { return ward::testing::run_with_manual_time(bench.clock, 10ms, start_server(*bench.actor, restarting)); }
    std::vector<std::string_view> survival_notes()
    {
        std::vector<std::string_view> out;
        for (auto const& n : bench.drain_notes())
            if (auto const* declined = n.get_if<note::CrashSurvivalDeclined>())
                out.push_back(declined->reason);
        return out;
    }
    std::vector<std::string_view> refusals()
    {
        std::vector<std::string_view> out;
        for (auto const& n : bench.drain_notes())
            if (auto const* refused = n.get_if<note::RefusedCommand>())
                out.push_back(refused->reason);
        return out;
    }
};

TEST(StartServer, launches_records_the_process_and_ends_running)
{
    StartBench s;
    auto legacy = s.bench.data.path / "instances" / (s.bench.actor->instance + ".runtime.json");
    ward::testing::write_text(legacy, "{}");
    s.bench.actor->shutdown_requested = true; // Left by a stop of the previous server.
    s.bench.actor->unanswered_probes = 7;
    s.bench.actor->policy.console_window->set(core::ConsoleWindowMode::Minimised);
    auto [started, states] = ward::testing::run_with_manual_time(s.bench.clock, 10ms, testing::recording_states(*s.bench.actor, start_server(*s.bench.actor, false)));
    EXPECT_TRUE(started);
    EXPECT_EQ(states, (std::vector<InstanceState> { InstanceState::starting(), InstanceState::running() }));

    auto launches = s.bench.processes->launches();
    ASSERT_EQ(launches.size(), 1u);
    auto const& launch = launches[0];
    EXPECT_EQ(launch.program, s.bench.install.path / proc::server_executables.shipping);
    EXPECT_EQ(launch.args, server_command_line(s.bench.actor->spec));
    EXPECT_EQ(launch.working_dir, s.bench.install.path);
    EXPECT_EQ(launch.log_dir, s.bench.install.path / "logs");
    EXPECT_EQ(launch.sample_interval, s.bench.actor->policy.sample_interval);
    EXPECT_EQ(launch.console_window_mode, core::ConsoleWindowMode::Minimised) << "the setting's value at launch";

    auto server = s.bench.processes->servers().at(0);
    EXPECT_EQ(s.bench.handle->pid(), server->pid());
    EXPECT_FALSE(s.bench.actor->shutdown_requested) << "a shutdown asked of the previous server says nothing about this one";
    EXPECT_EQ(s.bench.actor->unanswered_probes, 0u);
    EXPECT_TRUE(s.bench.actor->install_permit);

    auto record = core::load_runtime_record(s.bench.data.path, s.bench.actor->spec.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, server->pid());
    EXPECT_EQ(record->process_start_time, *server->start_time());
    EXPECT_EQ(record->exe, launch.program);
    EXPECT_EQ(record->install_dir, s.bench.install.path);
    EXPECT_EQ(record->rest_port, 8212);
    EXPECT_EQ(record->buildid, "58000");
    EXPECT_EQ(record->spawned_at_utc, "2025-06-15T15:06:40Z") << "the clock's calendar, whole seconds, Z";
    EXPECT_FALSE(std::filesystem::exists(legacy)) << "the older record name goes with a written record";
    EXPECT_TRUE(s.survival_notes().empty());
}

TEST(StartServer, a_refused_start_publishes_nothing_and_launches_nothing)
{
    {
        // An orphan still running holds the install.
        StartBench s { ActorBench::Options { .initial = InstanceState::crashed(2), .orphan = OrphanRecord { .pid = 77, .still_running = [] { return true; } } } };
        rt::log::Capture capture;
        EXPECT_TRUE(s.start());
        EXPECT_EQ(s.bench.state(), InstanceState::crashed(2));
        EXPECT_TRUE(s.bench.processes->launches().empty());
        EXPECT_EQ(s.refusals(), (std::vector<std::string_view> { "a previous stop could not bring this server's process tree down. End the PalServer "
                                                                 "process in the system monitor (or with kill), then try Start again." }));
        EXPECT_TRUE(capture.mentions("Start refused: the previous server process tree is still running and could not be killed"));
    }
    {
        // A world operation holds the permit.
        StartBench s;
        auto held = s.bench.handle->install_permits->try_acquire();
        ASSERT_TRUE(held);
        EXPECT_TRUE(s.start());
        EXPECT_EQ(s.bench.state(), InstanceState::stopped());
        EXPECT_TRUE(s.bench.processes->launches().empty());
        EXPECT_EQ(s.refusals(), (std::vector<std::string_view> { "a restore, migration or WorldOption repair owns this instance's install directory right "
                                                                 "now. Wait for it to finish, then try Start again." }));
    }
}

TEST(StartServer, a_failed_spawn_is_broken_with_the_error)
{
    StartBench s;
    s.bench.processes->spawn_answers.push(core::fail(core::CoreError::proc("failed to spawn PalServer-Linux-Shipping: Permission denied")));
    EXPECT_TRUE(s.start());
    EXPECT_EQ(s.bench.state(), InstanceState::broken("failed to spawn the server process: process error: failed to spawn PalServer-Linux-Shipping: Permission denied"));
    EXPECT_FALSE(s.bench.actor->live_process);
    EXPECT_EQ(s.bench.handle->install_permits->available(), 1u);
}

TEST(StartServer, without_a_readable_build_the_server_still_starts_with_one_crash_survival_note_and_no_record)
{
    StartBench s;
    s.bench.steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::nullopt });
    EXPECT_TRUE(s.start());
    EXPECT_EQ(s.bench.state(), InstanceState::running());
    EXPECT_EQ(s.survival_notes(), (std::vector<std::string_view> { "Crash-survival is off for this server this session: the installed version could not be "
                                                                   "read. It will not be reconnected to if Hostwarden closes; stop and start it to retry." }));
    EXPECT_FALSE(core::load_runtime_record(s.bench.data.path, s.bench.actor->spec.id));
}

TEST(StartServer, without_a_data_root_no_record_is_written_and_no_note_sent)
{
    StartBench s { ActorBench::Options { .with_data_root = false } };
    EXPECT_TRUE(s.start());
    EXPECT_EQ(s.bench.state(), InstanceState::running());
    EXPECT_TRUE(s.survival_notes().empty());
    EXPECT_EQ(s.bench.steam->calls().size(), 0u) << "the build is only read for a record";
}

TEST(StartServer, settings_saved_before_the_launch_are_not_written_back_after_its_exit)
{
    StartBench s;
    publish_saved_settings(*s.bench.handle,
        core::ini::parse_settings_ini("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Before\")\n").value());
    EXPECT_TRUE(s.start());
    EXPECT_FALSE(s.bench.actor->settings_watch.has_changed()) << "the launch marks them seen";
}

} // namespace
} // namespace ward::instance

#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/instance/actor/reattach.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::ControlOp;

constexpr std::string_view our_world = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view other_world = "FEDCBA9876543210FEDCBA9876543210";

core::CoreErrorOr<core::ServerInfo> naming_world(std::string_view guid)
{
    return core::ServerInfo { .version = "v0.3.11", .servername = "Alpha World", .description = "", .worldguid = std::string { guid }, .extra = {} };
}

core::CoreErrorOr<core::ServerInfo> not_ready_answer() { return core::fail(core::CoreError::api("connection refused")); }

/// An adopted fake server that start-up could not confirm: live process, orphan, permit, pid and reattach record.
struct ReattachBench {
    ActorBench bench { ActorBench::Options { .initial = InstanceState::starting(), .policy = policy() } };
    std::shared_ptr<ward::testing::FakeServer> server;

    static ActorPolicy policy()
    {
        auto policy = testing::short_policy();
        policy.boot_timeout = 20s; // Room for several polls.
        return policy;
    }
    ReattachBench()
    {
        server = bench.give_live_server();
        bench.actor->orphan = OrphanRecord { .pid = server->pid(), .still_running = [] { return true; } };
        std::filesystem::create_directories(core::save::backup_save_games_root(bench.install.path) / std::string { our_world });
        ward::testing::write_text(record_path(), "{}");
    }
    std::filesystem::path record_path() const { return bench.data.path / "instances" / (bench.actor->instance + ".runtime"); }
    std::uint32_t pid() const { return server->pid(); }
    void queue(ActorCommand command) { ASSERT_EQ(bench.handle->try_send(std::move(command)), rt::SendStatus::Sent); }
    void save_settings()
    {
        publish_saved_settings(*bench.handle,
            core::ini::parse_settings_ini("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Saved\")\n").value());
    }
    ReattachOutcome confirm() { return ward::testing::run_with_manual_time(bench.clock, 10ms, confirm_reattach(*bench.actor)); }
    std::size_t info_calls() const { return bench.control->answers.info.calls(); }
};

TEST(ConfirmReattach, a_world_of_this_install_is_confirmed_after_polls_that_settled_nothing)
{
    ReattachBench b;
    b.bench.control->answers.info.push(not_ready_answer());
    b.bench.control->answers.info.push(naming_world(""));
    b.bench.control->answers.info.push(naming_world(our_world));
    b.queue(command::SetAutoRestart { .enabled = false });
    b.queue(command::Start {});
    b.queue(command::SetRssThreshold { .mb = 512 });
    rt::log::Capture capture;
    auto const started = b.bench.clock.now();
    EXPECT_EQ(b.confirm(), ReattachOutcome::Confirmed);
    EXPECT_EQ(b.bench.state(), InstanceState::running(Health::Healthy));
    EXPECT_EQ(b.info_calls(), 3u);
    EXPECT_GE(b.bench.clock.now() - started, 4s) << "two pauses of 2 s between the polls";
    EXPECT_FALSE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->live_process);
    EXPECT_TRUE(b.bench.actor->install_permit);
    ASSERT_EQ(b.bench.actor->parked.size(), 3u) << "collected, not handled, in arrival order";
    EXPECT_TRUE(b.bench.actor->parked[0].is<command::SetAutoRestart>());
    EXPECT_TRUE(b.bench.actor->parked[1].is<command::Start>());
    EXPECT_TRUE(b.bench.actor->parked[2].is<command::SetRssThreshold>());
    EXPECT_TRUE(b.bench.actor->auto_restart) << "a collected setting is not applied";
    EXPECT_EQ(b.bench.handle->received_commands(), 3u);
    EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::Reattached { .pid = b.pid() } }));
    EXPECT_TRUE(capture.mentions("reattach confirm not ready yet"));
    EXPECT_TRUE(capture.mentions("the reattach candidate answered with no world open yet"));
    EXPECT_TRUE(capture.mentions("reconnected to a server that outlived a previous run of Hostwarden"));
}

TEST(ConfirmReattach, a_world_not_in_this_install_lets_the_handle_go_and_keeps_the_directory_shut)
{
    ReattachBench b;
    b.bench.control->answers.info.push(naming_world(other_world));
    b.save_settings();
    EXPECT_EQ(b.confirm(), ReattachOutcome::ForeignWorld);
    EXPECT_EQ(b.bench.state(), InstanceState::broken(foreign_world_reason("alpha", other_world)));
    EXPECT_FALSE(b.bench.actor->live_process);
    EXPECT_TRUE(b.server->released());
    EXPECT_TRUE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->install_permit);
    EXPECT_TRUE(b.bench.actor->port_recheck_needed);
    EXPECT_TRUE(b.bench.actor->write_back_pending);
    EXPECT_TRUE(std::filesystem::exists(b.record_path()));
    EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::OrphanDetected { .world_guid = std::string { other_world }, .owns_our_world = false } }));
}

// A server that has never saved has no world folder yet. An answer through the instance's listener proof came from
// the adopted tree, which the record of its launch proved ours: its world is this install's all the same.
TEST(ConfirmReattach, a_world_with_no_folder_answered_through_the_listener_proof_is_confirmed)
{
    ReattachBench b;
    b.bench.actor->rest_proof = std::make_shared<proc::TreeListenerProof>(b.bench.actor->instance);
    b.bench.control->answers.info.push(naming_world(other_world));
    rt::log::Capture capture;
    EXPECT_EQ(b.confirm(), ReattachOutcome::Confirmed);
    EXPECT_EQ(b.bench.state(), InstanceState::running(Health::Healthy));
    EXPECT_TRUE(b.bench.actor->live_process);
    EXPECT_FALSE(b.bench.actor->orphan);
    EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::Reattached { .pid = b.pid() } }));
    EXPECT_TRUE(capture.mentions("the adopted server answered from its own tree with a world that has no folder yet"));
}

TEST(ConfirmReattach, a_server_that_exits_during_the_confirmation_is_stopped_and_its_record_deleted)
{
    ReattachBench b;
    b.bench.control->answers.info.set_default(not_ready_answer());
    b.bench.control->answers.info.push(not_ready_answer());
    b.save_settings();
    std::filesystem::create_directories(core::settings_ini_path(b.bench.install.path).parent_path());
    b.server->exit_without_code();
    rt::log::Capture capture;
    EXPECT_EQ(b.confirm(), ReattachOutcome::ServerExited);
    EXPECT_EQ(b.bench.state(), InstanceState::stopped());
    EXPECT_FALSE(b.bench.actor->live_process);
    EXPECT_FALSE(b.bench.actor->orphan);
    EXPECT_FALSE(b.bench.actor->install_permit);
    EXPECT_EQ(b.bench.handle->install_permits->available(), 1u);
    EXPECT_FALSE(std::filesystem::exists(b.record_path()));
    auto settings = core::load_settings_ini(core::settings_ini_path(b.bench.install.path));
    ASSERT_TRUE(settings) << "the saved settings were written back";
    EXPECT_EQ(core::ini::ini_get_str(*settings, "ServerName"), "Saved");
    EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::ReattachedServerExited { .pid = b.pid() } }));
    EXPECT_TRUE(capture.mentions("the surviving server exited while its reattach was being confirmed"));
}

TEST(ConfirmReattach, a_gone_process_with_its_port_still_serving_a_world_is_broken_and_keeps_the_directory_shut)
{
    ReattachBench b;
    b.bench.control->answers.info.push(naming_world(our_world));
    b.server->exit_without_code();
    rt::log::Capture capture;
    EXPECT_EQ(b.confirm(), ReattachOutcome::ProcessGonePortServing);
    EXPECT_EQ(b.bench.state(), InstanceState::broken(gone_but_serving_reason("alpha", b.pid(), our_world)));
    EXPECT_EQ(gone_but_serving_reason("alpha", 4001, "G"),
        "the server Hostwarden reconnected to for alpha (process 4001) has gone, but something is still answering this instance's REST port with "
        "world G open. Hostwarden is not reporting this instance as stopped, because backups, restores and migrations must stay refused while "
        "something is holding this world open. End that server (the system monitor or kill on Linux) and start the instance again.");
    EXPECT_FALSE(b.bench.actor->live_process);
    EXPECT_TRUE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->install_permit);
    EXPECT_TRUE(b.bench.actor->port_recheck_needed);
    EXPECT_FALSE(b.bench.actor->write_back_pending) << "nothing was saved meanwhile";
    EXPECT_FALSE(std::filesystem::exists(b.record_path()));
    EXPECT_EQ(b.bench.drain_notes(), (std::vector<ActorNote> { note::OrphanDetected { .world_guid = std::string { our_world }, .owns_our_world = true } }));
    EXPECT_TRUE(capture.mentions("the control plane answered but the process we adopted is gone"));
}

TEST(ConfirmReattach, a_server_that_never_names_a_world_within_the_boot_budget_is_orphaned)
{
    ReattachBench b;
    (void)b.bench.control->answers.info.push_hang(naming_world(our_world)); // Never answers: the probe's own 4 s run out.
    b.bench.control->answers.info.set_default(naming_world(""));
    rt::log::Capture capture;
    auto const started = b.bench.clock.now();
    EXPECT_EQ(b.confirm(), ReattachOutcome::NeverConfirmed);
    EXPECT_GE(b.bench.clock.now() - started, 20s);
    EXPECT_LT(b.bench.clock.now() - started, 21s);
    EXPECT_EQ(b.bench.state(), InstanceState::broken(orphaned_reason("alpha", "it did not answer this instance's REST port")));
    EXPECT_FALSE(b.bench.actor->live_process);
    EXPECT_TRUE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->install_permit);
    EXPECT_TRUE(capture.mentions("the reattach confirm's probe ran out of its own budget this poll"));
    bool logged = false;
    for (auto const& event : capture.events_for("ward_core::actor::machine"))
        if (event.message == "reattach refused: the surviving server never confirmed its world")
            logged = event.field("secs") == "20" && event.field("slug") == "alpha";
    EXPECT_TRUE(logged);
    auto notes = b.bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].is<note::Orphaned>());
}

TEST(ConfirmReattach, a_refused_admin_password_is_orphaned_at_once)
{
    ReattachBench b;
    b.bench.control->answers.info.push(core::fail(core::CoreError::unauthorized("the server refused the admin password")));
    EXPECT_EQ(b.confirm(), ReattachOutcome::PasswordRefused);
    EXPECT_EQ(b.info_calls(), 1u);
    EXPECT_EQ(b.bench.state(),
        InstanceState::broken(orphaned_reason("alpha",
            "something on its REST port refused this instance's admin password, so Hostwarden cannot confirm which world it is serving")));
    EXPECT_TRUE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->port_recheck_needed);
    EXPECT_FALSE(b.bench.actor->live_process);
}

TEST(ConfirmReattach, a_stop_during_the_confirmation_ends_it_parked_with_the_commands_before_it)
{
    ReattachBench b;
    b.bench.control->answers.info.set_default(not_ready_answer());
    b.queue(command::SetAutoRestart { .enabled = false });
    b.queue(command::StopForce {});
    b.queue(command::Start {});
    rt::log::Capture capture;
    EXPECT_EQ(b.confirm(), ReattachOutcome::StopArrived);
    EXPECT_EQ(b.bench.state(), InstanceState::starting()) << "left as it was; the run loop handles the stop";
    ASSERT_EQ(b.bench.actor->parked.size(), 2u);
    EXPECT_TRUE(b.bench.actor->parked[0].is<command::SetAutoRestart>());
    EXPECT_TRUE(b.bench.actor->parked[1].is<command::StopForce>());
    EXPECT_EQ(b.bench.actor->mailbox.size(), 1u) << "what came after the stop stays in the mailbox";
    EXPECT_EQ(b.bench.handle->received_commands(), 2u);
    EXPECT_FALSE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->live_process);
    EXPECT_TRUE(b.bench.actor->install_permit);
    EXPECT_TRUE(b.bench.drain_notes().empty());
    EXPECT_TRUE(capture.mentions("a stop arrived while this reattach was still being confirmed"));
}

TEST(ConfirmReattach, a_stop_the_earlier_run_had_begun_is_finished_without_waiting_for_the_confirm)
{
    ReattachBench b;
    b.bench.control->answers.info.set_default(not_ready_answer());
    b.bench.actor->parked.push_back(command::StopGraceful {});
    EXPECT_EQ(b.confirm(), ReattachOutcome::StopArrived);
    EXPECT_EQ(b.info_calls(), 0u) << "a server that is stopping is not probed first";
    ASSERT_EQ(b.bench.actor->parked.size(), 1u);
    EXPECT_TRUE(b.bench.actor->parked[0].is<command::StopGraceful>());
    EXPECT_FALSE(b.bench.actor->orphan);
    EXPECT_TRUE(b.bench.actor->live_process);
}

} // namespace
} // namespace ward::instance

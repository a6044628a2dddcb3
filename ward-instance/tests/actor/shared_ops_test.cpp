/*
 * Exercises the helpers shared by the instance actor, mostly one per test, on an ActorBench that
 * supplies an actor, its handle, a notes channel, a clock and data and install folders. A test
 * sets fields on the actor or publishes through the handle, calls the helper (coroutines go
 * through bench.run), then reads back fields, drained notes, files and captured log lines. Some
 * helpers depend on state that others leave on the actor: the install permit stays held while a
 * stuck tree, an orphan or a quarantine is recorded, and write_back_pending carries an owed
 * settings write from one call to the next.
 */
#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;

// Builds a small settings document whose server name serves as a marker to look for in the written
// file. The name goes between the quotes unescaped, so it must not contain a quote itself.
core::ini::IniDoc settings_doc(std::string const& name)
{
    return core::ini::parse_settings_ini("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"" + name + "\",RESTAPIEnabled=True)\n").value();
}

TEST(SendNote, is_dropped_silently_without_a_sender_and_never_blocks_on_a_full_or_closed_channel)
{
    {
        rt::log::Capture capture;
        ActorBench bench { ActorBench::Options { .with_notes = false } };
        send_note(*bench.actor, note::ManualStart {});
        EXPECT_TRUE(capture.events_for("ward_core::actor").empty()) << "without a sender the note goes nowhere, silently";
    }
    {
        // With room for one note, ManualStart fills the channel and Reattached is dropped with a
        // single Debug line. The call returns instead of waiting for room.
        ActorBench bench { ActorBench::Options { .note_room = 1 } };
        rt::log::Capture capture;
        send_note(*bench.actor, note::ManualStart {});
        send_note(*bench.actor, note::Reattached { .pid = 7 });
        auto events = capture.events_for("ward_core::actor::machine");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, "dropping an actor note");
        EXPECT_EQ(events[0].level, rt::log::Level::Debug);
        EXPECT_EQ(events[0].field("error"), "no available capacity");
        EXPECT_EQ(events[0].field("instance"), bench.actor->instance);
        // Draining also makes room again, so the next failure can only come from the closed
        // channel and not from a full one.
        auto notes = bench.drain_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes[0].is<note::ManualStart>());
        bench.notes.reset(); // The manager's forwarder is gone.
        send_note(*bench.actor, note::ManualStart {});
        EXPECT_EQ(capture.events_for("ward_core::actor::machine").back().field("error"), "channel closed");
    }
}

TEST(PublishState, replaces_the_value_and_lets_watchers_see_it)
{
    ActorBench bench;
    // The lambda takes the actor as a parameter and captures nothing. Parameters are kept in the
    // coroutine frame, whereas captures live in the lambda object and dangle if that is destroyed
    // before the coroutine resumes.
    auto [unit, seen] = bench.run(testing::recording_states(*bench.actor, [](Actor& actor) -> boost::asio::awaitable<int> {
        co_await publish_state(actor, InstanceState::starting());
        co_await publish_state(actor, InstanceState::running());
        co_return 0;
    }(*bench.actor)));
    (void)unit;
    ASSERT_EQ(seen.size(), 2u) << "each publication yields, so a watcher on the same executor sees each";
    EXPECT_EQ(seen[0], InstanceState::starting());
    EXPECT_EQ(seen[1], InstanceState::running());
    EXPECT_EQ(bench.handle->current_state(), InstanceState::running());
}

TEST(EnterBroken, logs_gives_the_permit_back_when_idle_and_publishes_the_reason)
{
    ActorBench bench;
    // The permit is taken first so that the empty install_permit and the count of 1 further down
    // prove a release, not just a permit that was never held.
    ASSERT_TRUE(acquire_install_permit(*bench.actor, "Start"));
    rt::log::Capture capture;
    bench.run(enter_broken(*bench.actor, "steamcmd install failed: boom"));
    EXPECT_EQ(bench.state(), InstanceState::broken("steamcmd install failed: boom"));
    EXPECT_FALSE(bench.actor->install_permit);
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "instance is Broken");
    EXPECT_EQ(events[0].level, rt::log::Level::Error);
    EXPECT_EQ(events[0].field("reason"), "steamcmd install failed: boom");
}

TEST(ReleaseInstallPermit, stays_held_while_a_stuck_tree_an_orphan_or_a_quarantine_is_there)
{
    ActorBench bench;
    auto server = bench.processes->new_server();
    // The blockers are set one at a time, each cleared before the next, so every refusal shows
    // that this blocker alone is enough to keep the permit. The fourth call finds none of them and
    // releases it.
    bench.actor->stuck_tree = std::make_unique<ward::testing::FakeServerProcess>(server);
    ASSERT_TRUE(acquire_install_permit(*bench.actor, "Start"));
    release_install_permit_if_idle(*bench.actor);
    EXPECT_TRUE(bench.actor->install_permit);
    bench.actor->stuck_tree.reset();
    bench.actor->orphan = OrphanRecord { .pid = 1, .still_running = [] { return true; } };
    release_install_permit_if_idle(*bench.actor);
    EXPECT_TRUE(bench.actor->install_permit);
    bench.actor->orphan.reset();
    bench.actor->quarantine_reason = "shared";
    release_install_permit_if_idle(*bench.actor);
    EXPECT_TRUE(bench.actor->install_permit);
    bench.actor->quarantine_reason.reset();
    release_install_permit_if_idle(*bench.actor);
    EXPECT_FALSE(bench.actor->install_permit);
}

TEST(AcquireInstallPermit, is_refused_while_a_world_operation_holds_it)
{
    ActorBench bench;
    // Takes the permit straight from the handle, as a world operation does. It comes from the same
    // pool the actor draws on, so the actor finds nothing left.
    auto world_op = bench.handle->install_permits->try_acquire();
    ASSERT_TRUE(world_op);
    rt::log::Capture capture;
    EXPECT_FALSE(acquire_install_permit(*bench.actor, "Install"));
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "ignored: a restore, migration or WorldOption repair holds this instance's install directory");
    EXPECT_EQ(events[0].field("command"), "Install");
    // Resetting the permit object returns it to the pool. The first acquire then takes it; the
    // second succeeds although the pool is empty, because the actor already holds the permit.
    world_op.reset();
    EXPECT_TRUE(acquire_install_permit(*bench.actor, "Install"));
    EXPECT_TRUE(acquire_install_permit(*bench.actor, "Start")) << "a held permit answers true at once";
    EXPECT_FALSE(bench.handle->install_permits->try_acquire()) << "the world operation is refused meanwhile";
}

TEST(EnterOrphaned, owes_the_write_back_drops_the_process_notes_and_enters_broken)
{
    ActorBench bench;
    auto server = bench.give_live_server();
    bench.actor->orphan = OrphanRecord { .pid = 4000, .still_running = [] { return true; } };
    publish_saved_settings(*bench.handle, settings_doc("Saved While Running"));
    // The two texts go to different places: the first is built into the Broken reason shown for
    // the instance, the second becomes the why of the Orphaned note.
    bench.run(enter_orphaned(*bench.actor, "it did not answer this instance's REST port", "the reattach was never confirmed"));
    EXPECT_TRUE(bench.actor->port_recheck_needed);
    // The write-back is marked as owed here; settings_write_back acts on this flag when it next
    // runs, even if nothing new has been saved by then.
    EXPECT_TRUE(bench.actor->write_back_pending);
    // The actor lets go of the process without ending it. From here the orphan record, not
    // live_process, stands for the server that is still running.
    EXPECT_FALSE(bench.actor->live_process);
    EXPECT_TRUE(server->released());
    EXPECT_EQ(bench.state(), InstanceState::broken("a server Hostwarden started earlier is still running for alpha, and Hostwarden cannot reconnect to "
                                                   "it: it did not answer this instance's REST port. It is not being reported as stopped, because "
                                                   "backups, restores and migrations must stay refused while something is holding this world open. "
                                                   "End the PalServer process (the system monitor or kill on Linux) and start the instance again."));
    EXPECT_TRUE(bench.actor->install_permit) << "the orphan keeps the install directory shut";
    auto notes = bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], ActorNote { note::Orphaned { .why = "the reattach was never confirmed" } });
}

TEST(DeleteRuntimeRecords, deletes_both_names_and_only_logs_a_failure)
{
    ActorBench bench;
    auto id = bench.actor->spec.id;
    std::filesystem::create_directories(core::instances_dir(bench.data.path));
    // The record can lie under a current and a legacy name. Both are put in place, so a helper
    // that stopped after the first would leave a file behind.
    ward::testing::write_text(core::runtime_record_path(bench.data.path, id), "{}");
    ward::testing::write_text(core::legacy_runtime_record_path(bench.data.path, id), "{}");
    bench.run(delete_runtime_records(*bench.actor));
    EXPECT_FALSE(std::filesystem::exists(core::runtime_record_path(bench.data.path, id)));
    EXPECT_FALSE(std::filesystem::exists(core::legacy_runtime_record_path(bench.data.path, id)));

    rt::log::Capture capture;
    bench.run(delete_runtime_records(*bench.actor));
    EXPECT_FALSE(capture.mentions("could not be deleted")) << "missing files are no error";

    // A folder where the record should be cannot be unlinked.
    std::filesystem::create_directories(core::runtime_record_path(bench.data.path, id) / "inside");
    // The folder standing in for the current record has another folder inside, so even a removal
    // that accepts empty folders fails on it. The legacy record is an ordinary file and shows that
    // the first failure does not end the run.
    ward::testing::write_text(core::legacy_runtime_record_path(bench.data.path, id), "{}");
    bench.run(delete_runtime_records(*bench.actor));
    EXPECT_FALSE(std::filesystem::exists(core::legacy_runtime_record_path(bench.data.path, id))) << "the second name is tried anyway";
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, "the reattach record for this instance could not be deleted; the next launch of Hostwarden will find it, see that the "
                                 "process is gone, and delete it then");
    EXPECT_NE(events[0].field("error").find(".runtime"), std::string::npos);

    ActorBench rootless { ActorBench::Options { .with_data_root = false } };
    rootless.run(delete_runtime_records(*rootless.actor)); // Nothing to do, nothing to fail.
}

TEST(SettingsWriteBack, writes_only_what_was_saved_since_the_launch_and_retries_a_failure)
{
    ActorBench bench;
    auto path = core::settings_ini_path(bench.install.path);
    rt::log::Capture capture;
    bench.run(settings_write_back(*bench.actor));
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing saved since the launch: nothing written";

    // Publishing a document is what makes the next write-back do something. Once that write
    // succeeds the document no longer counts as new, which the step with the server's own file
    // depends on.
    publish_saved_settings(*bench.handle, settings_doc("Operator Saved"));
    bench.run(settings_write_back(*bench.actor));
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(ward::testing::read_text(path).find("Operator Saved"), std::string::npos);
    EXPECT_TRUE(capture.mentions("the server rewrote its settings file on the way out; Hostwarden's saved settings were written back over it"));
    EXPECT_FALSE(bench.actor->write_back_pending);

    // The server rewrites the file on its way out; with nothing new saved the next exit leaves it alone.
    ward::testing::write_text(path, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Server Wrote\")\n");
    bench.run(settings_write_back(*bench.actor));
    EXPECT_NE(ward::testing::read_text(path).find("Server Wrote"), std::string::npos);

    // A write that fails is owed: the config folder is a file now.
    auto config = path.parent_path();
    // A file under the folder's name blocks the write because a parent in a path must be a
    // directory. Unlike removed permissions, this also stops a process running as root.
    std::filesystem::remove_all(config);
    ward::testing::write_text(config, "not a folder");
    publish_saved_settings(*bench.handle, settings_doc("Second Save"));
    bench.run(settings_write_back(*bench.actor));
    // The flag has to outlive the failed call. The document was already published, so without the
    // flag the next exit would see nothing new and leave the server's file in place.
    EXPECT_TRUE(bench.actor->write_back_pending);
    EXPECT_TRUE(capture.mentions("could not restore the saved settings after the server rewrote them on exit; the settings file on disk is the one the "
                                 "server left behind, and Hostwarden will write its saved settings back over it at the next exit"));
    // Clears the obstacle so that the retry can succeed. Nothing is published in between, so the
    // text it writes must be the Second Save kept from the failed attempt.
    std::filesystem::remove(config);
    std::filesystem::create_directories(config);
    bench.run(settings_write_back(*bench.actor)); // No new save: retried because it is owed.
    EXPECT_FALSE(bench.actor->write_back_pending);
    EXPECT_NE(ward::testing::read_text(path).find("Second Save"), std::string::npos);
}

TEST(SettingsWriteBack, a_pending_write_back_without_a_document_is_cleared)
{
    ActorBench bench;
    // Set by hand with no document ever published. There is nothing to write, so the flag must be
    // cleared without creating a settings file; otherwise the debt could never be settled.
    bench.actor->write_back_pending = true;
    bench.run(settings_write_back(*bench.actor));
    EXPECT_FALSE(bench.actor->write_back_pending);
    EXPECT_FALSE(std::filesystem::exists(core::settings_ini_path(bench.install.path)));
}

TEST(AdoptPublishedSpec, keeps_the_control_for_other_changes_and_rebuilds_it_when_the_endpoint_moves)
{
    // Shared between the factory and the test, so its size counts how often a control client was
    // built and its entries show which spec each was built from.
    auto built = std::make_shared<std::vector<core::InstanceSpec>>();
    auto factory = std::make_shared<ControlFactory const>([built](core::InstanceSpec const& spec) -> core::ControlPlaneHandle {
        built->push_back(spec);
        return std::make_shared<ward::testing::FakeControlPlane>();
    });
    ActorBench bench { ActorBench::Options { .control_factory = factory } };
    // Kept for pointer comparison: the same handle afterwards means the client was left alone, a
    // different one means it was rebuilt.
    auto original = bench.actor->control;
    rt::log::Capture capture;
    adopt_published_spec(*bench.actor);
    EXPECT_TRUE(capture.events().empty()) << "nothing published: nothing to adopt";

    // Starts from a copy of the actor's spec so that the player limit is the only difference, and
    // that is no part of the endpoint.
    auto players = bench.actor->spec;
    players.max_players = 32;
    publish_spec(*bench.handle, players);
    adopt_published_spec(*bench.actor);
    EXPECT_EQ(bench.actor->spec.max_players, 32);
    EXPECT_EQ(bench.actor->control, original);
    EXPECT_TRUE(built->empty());
    auto adopted = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].message, "adopting the spec published since the last launch");
    EXPECT_EQ(adopted[0].field("players"), "32");
    EXPECT_EQ(adopted[0].field("endpoint_moved"), "false");

    // Copied after the first adoption, so it already carries the 32 players and differs from the
    // current spec in the REST port alone.
    auto port = bench.actor->spec;
    port.ports.rest = 9000;
    publish_spec(*bench.handle, port);
    adopt_published_spec(*bench.actor);
    EXPECT_NE(bench.actor->control, original);
    ASSERT_EQ(built->size(), 1u);
    EXPECT_EQ(built->at(0).ports.rest, 9000);
    EXPECT_TRUE(capture.mentions("the admin endpoint moved; rebuilding the control client"));

    // The copy already has port 9000, so a second factory call can only be due to the password.
    auto password = bench.actor->spec;
    password.admin_password = "changed";
    publish_spec(*bench.handle, password);
    adopt_published_spec(*bench.actor);
    EXPECT_EQ(built->size(), 2u) << "a new admin password moves the endpoint too";
    // The capture was opened before the first adoption, so this looks through the log lines of
    // every adoption in the test, including the one that brought in the new password.
    EXPECT_FALSE(capture.mentions("changed")) << "the password is never logged";
}

TEST(AdoptPublishedSpec, without_a_factory_keeps_the_old_client_with_a_warning)
{
    ActorBench bench;
    auto original = bench.actor->control;
    auto moved = bench.actor->spec;
    moved.ports.rest = 9100;
    publish_spec(*bench.handle, moved);
    rt::log::Capture capture;
    adopt_published_spec(*bench.actor);
    // The spec is adopted even though no client can be built for it. Spec and client may then name
    // different ports, and the warning tells the operator so.
    EXPECT_EQ(bench.actor->spec.ports.rest, 9100);
    EXPECT_EQ(bench.actor->control, original);
    EXPECT_TRUE(capture.mentions("the admin endpoint moved but this actor has no control factory; it keeps talking to the endpoint it was built for"));
}

TEST(ApplyRuntimeSetting, sets_the_threshold_and_the_flag_and_refuses_other_commands)
{
    ActorBench bench;
    apply_runtime_setting(*bench.actor, command::SetRssThreshold { .mb = 4096 });
    EXPECT_EQ(bench.actor->spec.rss_restart_mb, 4096u);
    // An empty value removes the threshold of 4096 set above instead of leaving it in place.
    apply_runtime_setting(*bench.actor, command::SetRssThreshold { .mb = std::nullopt });
    EXPECT_EQ(bench.actor->spec.rss_restart_mb, std::nullopt);
    // The state is set directly, without a launch, so that the check below has a known value to
    // compare with after the flag changes.
    bench.actor->state.set(InstanceState::running());
    apply_runtime_setting(*bench.actor, command::SetAutoRestart { .enabled = false });
    EXPECT_FALSE(bench.actor->auto_restart);
    EXPECT_EQ(bench.state(), InstanceState::running()) << "only the flag changes";
    rt::log::Capture capture;
    // Start is a valid actor command but not a setting, so the helper logs it and does not act on
    // it.
    apply_runtime_setting(*bench.actor, command::Start {});
    EXPECT_TRUE(capture.mentions("non-setting command reached the runtime-setting helper"));
}

// Only the percentage and the stage matter to the throttle. The byte counts stay fixed, so two
// values made with the same arguments compare equal.
core::SteamProgress progress(float pct, core::SteamStage stage = core::SteamStage::Downloading)
{
    return core::SteamProgress { .stage = stage, .pct = pct, .downloaded = 10, .total = 100 };
}

TEST(InstallProgress, one_note_per_bucket_and_stage_within_two_seconds)
{
    ActorBench bench;
    auto callback = install_progress_callback(*bench.actor);
    // The percentages run from 12.00 to 12.45 and all truncate to bucket 12. The tenth call comes
    // 810 ms after the first, well inside the two seconds, so only the first is sent.
    for (int i = 0; i < 10; ++i) {
        callback(progress(12.0f + static_cast<float>(i) * 0.05f));
        bench.clock.advance(90ms);
    }
    auto notes = bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u) << "ten lines of the same whole percentage within a second";
    EXPECT_EQ(notes[0], ActorNote { note::InstallProgress { .progress = progress(12.0f) } });
    // Only 900 ms have passed since the first note, so it is the move from bucket 12 to 13 that
    // lets this one through.
    callback(progress(13.0f));
    EXPECT_EQ(bench.drain_notes().size(), 1u) << "the next percentage goes at once";
    // 13.5 is still bucket 13 and the clock has not moved, which leaves the stage as the only
    // reason to send. The 13.7 that follows changes none of the three and is held back.
    callback(progress(13.5f, core::SteamStage::Verifying));
    EXPECT_EQ(bench.drain_notes().size(), 1u) << "a new stage goes at once";
    callback(progress(13.7f, core::SteamStage::Verifying));
    EXPECT_EQ(bench.drain_notes().size(), 0u);
    // Exactly two seconds since the last note that was sent, so the limit itself already counts as
    // elapsed.
    bench.clock.advance(2s);
    callback(progress(13.9f, core::SteamStage::Verifying));
    EXPECT_EQ(bench.drain_notes().size(), 1u) << "after two whole seconds the same bucket is sent again";
}

TEST(InstallProgress, a_dropped_note_does_not_move_the_throttle)
{
    ActorBench bench { ActorBench::Options { .note_room = 1 } };
    send_note(*bench.actor, note::ManualStart {}); // The channel is full.
    auto callback = install_progress_callback(*bench.actor);
    rt::log::Capture capture;
    callback(progress(40.0f));
    EXPECT_TRUE(capture.mentions("dropping an install-progress note; the bucket stays unrecorded so the next line retries it"));
    EXPECT_EQ(bench.drain_notes().size(), 1u) << "only the note that filled the channel";
    // 40.2 falls in bucket 40 like the dropped note, and the clock stands still. Had the drop been
    // recorded as sent, this line would be held back for two seconds.
    callback(progress(40.2f));
    auto notes = bench.drain_notes();
    ASSERT_EQ(notes.size(), 1u) << "the same bucket is sent as soon as the channel has room";
    EXPECT_TRUE(notes[0].is<note::InstallProgress>());
}

TEST(InstallProgress, without_a_note_sender_the_callback_ignores_progress)
{
    ActorBench bench { ActorBench::Options { .with_notes = false } };
    // A callable still comes back without a sender, so the installer can call it unconditionally.
    // The progress is ignored without even a debug line.
    auto callback = install_progress_callback(*bench.actor);
    rt::log::Capture capture;
    callback(progress(1.0f));
    EXPECT_TRUE(capture.events().empty());
}

TEST(InstallProgress, buckets_truncate_and_clamp)
{
    EXPECT_EQ(progress_bucket(12.99f), 12u);
    EXPECT_EQ(progress_bucket(-1.0f), 0u);
    // NaN compares false with every number, so plain range checks can let it through, and
    // converting it to an integer is undefined in C++.
    EXPECT_EQ(progress_bucket(std::nanf("")), 0u);
    // Values above the range stop at the largest 32-bit unsigned number. Converting such a float
    // directly would be undefined too.
    EXPECT_EQ(progress_bucket(1e12f), 4294967295u);
    EXPECT_EQ(progress_bucket(100.0f), 100u);
}

TEST(WorldDirExists, needs_32_hex_digits_and_the_directory)
{
    ward::testing::TempDir install { "worlds" };
    auto root = core::save::backup_save_games_root(install.path);
    // Mixes upper and lower case on purpose: both count as hex digits.
    std::string const guid = "0123456789ABCDEF0123456789abcdef";
    std::filesystem::create_directories(root / guid);
    EXPECT_TRUE(world_dir_exists(install.path, guid));
    // The name is well formed but no such folder exists, so the name alone is not enough.
    EXPECT_FALSE(world_dir_exists(install.path, "00000000000000000000000000000000"));
    // One digit short, one too many, and the right length ending in g, which is no hex digit. The
    // folders are really created, so only the name check can turn them down.
    for (std::string odd : { guid.substr(0, 31), guid + "0", std::string { "0123456789ABCDEF0123456789abcdeg" } }) {
        std::filesystem::create_directories(root / odd);
        EXPECT_FALSE(world_dir_exists(install.path, odd)) << odd;
    }
    // Here the name passes and the entry exists, but it is a file, so existence alone is not
    // enough either.
    ward::testing::write_text(root / "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "a file");
    EXPECT_FALSE(world_dir_exists(install.path, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
}

TEST(ForeignWorldReason, names_the_slug_and_the_world)
{
    // The world name goes into the text as given: ABC is accepted although world_dir_exists would
    // refuse a name that short.
    EXPECT_EQ(foreign_world_reason("alpha", "ABC"),
        "something else is already answering alpha's REST port with world ABC open, which is not a world in this install. Free the port (or give "
        "this instance a different one) before Hostwarden can manage it.");
}

} // namespace
} // namespace ward::instance

/*
 * Tests the two coroutines that turn an actor's reports into what a user sees. The note forwarder
 * reads actor notes and produces manager events, notifications, log lines and remembered exit
 * codes; the notification worker reads state transitions and sends one sentence for each it can
 * describe. Both benches work alike: fill the queue, drop the sender so that the coroutine can
 * end, run the io_context, then compare everything that came out. The catalog tests also cover the
 * comparison of shipped default settings with a stored catalog, first directly and then through a
 * finished Steam run.
 */
#include "manager/recording_notifier.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <ward/instance/manager/forward_notes.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::forward_notes_tests {
namespace {

namespace asio = boost::asio;
using Level = rt::log::Level;
using LogLine = std::pair<Level, std::string>;

core::InstanceId const noted_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
constexpr std::uint64_t mib = std::uint64_t { 1 } << 20;

/// The manager's log lines of the capture, without the forwarder's own exit line.
std::vector<LogLine> manager_lines(rt::log::Capture const& capture)
{
    // The exit line is left out because a forwarder that ends writes it whatever the notes were,
    // and it would otherwise appear in each expected list.
    std::vector<LogLine> lines;
    for (auto const& event : capture.events_for("ward_core::manager"))
        if (event.message != "note forwarder exiting")
            lines.emplace_back(event.level, event.message);
    return lines;
}

/// The note forwarder of one instance, as the manager starts it, on a context the test drives.
struct NoteBench {
    asio::io_context io;
    ward::testing::TempDir install { "notes-install" };
    // Held in an optional so that finish() can destroy it, which closes the note queue.
    std::optional<NoteSender> actor;
    EventSender events = make_event_channel();
    // Initialized from events, so it must be declared after it. Subscribing before the forwarder
    // runs means that no event is lost.
    EventReceiver subscriber = events->subscribe();
    std::shared_ptr<testing::RecordingNotifier> notifier = std::make_shared<testing::RecordingNotifier>();
    std::shared_ptr<ExitCodes> exit_codes = std::make_shared<ExitCodes>();
    // Set by the completion handler, which tells a forwarder that really ended from a run that
    // merely ran out of work.
    bool ended { false };

    // Without a catalog the forwarder skips the drift check after a Steam run.
    explicit NoteBench(std::shared_ptr<SettingsCatalog const> catalog = nullptr)
    {
        auto [sender, receiver] = make_note_channel();
        actor.emplace(std::move(sender));
        NoteForwarderInput input {
            .instance = noted_id,
            .slug = "alpha",
            .install_dir = install.path,
            .notes = std::move(receiver),
            .events = events,
            .notifier = notifier,
            .exit_codes = exit_codes,
        };
        auto forwarder = make_note_forwarder(std::move(catalog));
        // Nothing runs until the test drives io, so notes can be queued first. The handler keeps a
        // pointer to this bench, which therefore must not be moved or copied.
        asio::co_spawn(io, forwarder(std::move(input)), [this](std::exception_ptr failure) {
            ended = true;
            // Rethrowing here lets an exception from the forwarder come out of io.run() or
            // io.poll() and fail the test.
            if (failure)
                std::rethrow_exception(failure);
        });
    }

    // A failed ASSERT leaves only this function, so the test itself carries on.
    void send(ActorNote note) { ASSERT_EQ(actor->try_send(std::move(note)), rt::SendStatus::Sent); }
    /// The actor ends: the forwarder handles what is queued and ends.
    void finish()
    {
        // Dropping the sender tells the forwarder that no more notes will come. Without this it
        // would go on waiting after the last one. No note can be sent afterwards.
        actor.reset();
        io.run();
    }
    std::vector<EventKind> published()
    {
        // Returns only the kinds, because the timestamps differ from run to run. Reading drains
        // the subscription, so a later call shows just what was published in between.
        std::vector<EventKind> kinds;
        while (auto item = subscriber.try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item)) {
                EXPECT_EQ(event->instance, noted_id);
                kinds.push_back(event->kind);
            }
        return kinds;
    }
};

TEST(NoteForwarder, turns_each_kind_of_note_into_its_events_notifications_and_log_lines)
{
    // Each row lists everything the note may cause, so an empty list asserts that nothing of that
    // sort was produced.
    struct Case {
        std::string name;
        ActorNote note;
        std::vector<EventKind> events;
        std::vector<std::string> notifications;
        std::vector<LogLine> lines;
    };
    // Only the two watchdog restarts notify. An unexpected exit publishes no event and leaves just
    // a log line. In the progress row, 3 MiB and 5 bytes becomes 3.
    std::vector<Case> const cases {
        { "memory restart", note::MemoryWatchdogRestart { .rss_mb = 4096 }, { event::RssRestartTriggered { .rss_mb = 4096 } },
            { "alpha: restarted by the memory watchdog at 4096 MB resident" }, {} },
        { "hang restart", note::HangWatchdogRestart { .failed_probes = 3 }, { event::Log { "REST API unresponsive for 3 probes; restarting the server" } },
            { "alpha: restarted by the hang watchdog after 3 unanswered health probes" }, {} },
        { "sample", note::ResourceSample { .cpu_pct = 12.5f, .rss_mb = 900 }, { event::RssSample { .rss_mb = 900, .cpu_pct = 12.5f } }, {}, {} },
        { "progress",
            note::InstallProgress { .progress = { .stage = core::SteamStage::Verifying, .pct = 42.5f, .downloaded = 3 * mib + 5, .total = 10 * mib } },
            { event::InstallProgress { .stage = "verifying", .downloaded_mb = 3, .total_mb = 10, .pct = 42.5f } }, {}, {} },
        { "steam finished without a catalog", note::SteamCmdFinished { .buildid = 123 }, { event::Log { "Steam finished: this install is on build 123." } }, {},
            { { Level::Info, "install/update finished; checking the shipped defaults for catalog drift" },
                { Level::Debug, "no settings catalog is installed; the catalog drift check is skipped" } } },
        { "unexpected exit", note::Exited { .exit_code = 7 }, {}, {}, { { Level::Warn, "server exited unexpectedly" } } },
        { "manual start with nothing remembered", note::ManualStart {}, {}, {}, {} },
        { "refused command", note::RefusedCommand { .command = "Update", .reason = "no room" }, { event::Log { .message = "Update was refused: no room", .notice = event::LogNotice::CommandRefused } }, {},
            { { Level::Warn, "actor refused a command" } } },
        { "sidecar declined", note::CrashSurvivalDeclined { .reason = "no data folder" }, { event::Log { "no data folder" } }, {},
            { { Level::Warn, "crash-survival sidecar declined" } } },
        { "reattached", note::Reattached { .pid = 4242 },
            { event::Log { "Reconnected to this server: it kept running while Hostwarden was closed (process 4242), and is being supervised again." } }, {}, {} },
        { "exited while closed", note::ReattachedServerExited { .pid = 4242 },
            { event::Log { "PalServer (pid 4242) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose." } }, {}, {} },
        { "reattach refused", note::Orphaned { .why = "a stranger holds the port" }, { event::Log { "a stranger holds the port" } }, {},
            { { Level::Error, "reattach refused" } } },
        { "unconfirmed transition", note::TransitionUnconfirmed { .why = "counters never settled" }, { event::Log { "counters never settled" } }, {},
            { { Level::Warn, "a transition completed unconfirmed" } } },
        { "foreign server", note::OrphanDetected { .world_guid = "ABCD", .owns_our_world = true },
            { event::ForeignServer { .world_guid = "ABCD", .world_in_install = true } }, {},
            { { Level::Error, "orphaned server detected while confirming a reattach; refusing to publish Stopped" } } },
    };
    for (auto const& c : cases) {
        // The capture has to exist before the bench runs, and a new one for each case keeps the
        // lines of one note out of the next.
        rt::log::Capture capture;
        NoteBench bench;
        bench.send(c.note);
        bench.finish();
        // Checked first, since the comparisons below mean little if the forwarder stopped halfway.
        EXPECT_TRUE(bench.ended) << c.name;
        EXPECT_EQ(bench.published(), c.events) << c.name;
        EXPECT_EQ(bench.notifier->texts(), c.notifications) << c.name;
        EXPECT_EQ(manager_lines(capture), c.lines) << c.name;
    }
}

TEST(NoteForwarder, the_unconfirmed_save_sentence_names_what_the_stop_did)
{
    // The cases follow the order in which the fields decide: confirmed, then world_present, then
    // save_requested, then forced.
    struct Case {
        std::string name;
        note::StopFinished stop;
        std::optional<std::string> cause; // None: no Log event and no notification.
        LogLine line;
    };
    // The first two rows stay quiet for the user and log at Debug. In the other four,
    // save_requested picks how the sentence begins and forced picks how it ends: a refused save
    // with a kill reads "was refused and its process had to be killed".
    std::vector<Case> const cases {
        { "confirmed wins over a missing world", { .confirmed = true, .world_present = false }, std::nullopt,
            { Level::Debug, "the world was written during the stop" } },
        { "no world was ever saved", { .confirmed = false, .world_present = false }, std::nullopt,
            { Level::Debug, "the stop found no world on disk; this instance has never saved one" } },
        { "save refused and killed", { .world_present = true, .save_requested = false, .forced = true },
            "the server's save request was refused and its process had to be killed.",
            { Level::Warn, "save verification did not confirm a fresh Level.sav after the stop" } },
        { "save refused, left on its own", { .world_present = true, .save_requested = false, .forced = false },
            "the server's save request was refused and it stopped without saving.",
            { Level::Warn, "save verification did not confirm a fresh Level.sav after the stop" } },
        { "save accepted, not seen", { .world_present = true, .save_requested = true, .forced = false },
            "the server accepted the save request, but no fresh save appeared before it stopped.",
            { Level::Warn, "save verification did not confirm a fresh Level.sav after the stop" } },
        { "save accepted, then killed", { .world_present = true, .save_requested = true, .forced = true },
            "the server accepted the save request, but no fresh save appeared and its process had to be killed.",
            { Level::Warn, "save verification did not confirm a fresh Level.sav after the stop" } },
    };
    for (auto const& c : cases) {
        rt::log::Capture capture;
        NoteBench bench;
        bench.send(c.stop);
        bench.finish();
        // The log line does not name the cause, so the four warning rows expect the same text.
        EXPECT_EQ(manager_lines(capture), std::vector<LogLine> { c.line }) << c.name;
        if (!c.cause) {
            EXPECT_TRUE(bench.published().empty()) << c.name;
            EXPECT_TRUE(bench.notifier->texts().empty()) << c.name;
            continue;
        }
        // The cause is the only part of the event that varies. The notification below is one fixed
        // sentence for all four causes.
        auto const text = "This stop could not confirm the world was written to disk: " + *c.cause
            + " The saved world may be older than the session that just ended. Take a backup before starting this server again.";
        EXPECT_EQ(bench.published(), std::vector<EventKind> { event::Log { text } }) << c.name;
        EXPECT_EQ(bench.notifier->texts(),
            std::vector<std::string> { "alpha: SAVE NOT CONFIRMED, the saved world may be older than the session that just ended. Take a backup before "
                                       "starting this server again" })
            << c.name;
    }
}

TEST(NoteForwarder, install_progress_reports_whole_mebibytes_rounded_down)
{
    struct Case {
        std::uint64_t downloaded;
        std::uint64_t total;
        std::uint64_t downloaded_mb;
        std::uint64_t total_mb;
    };
    // Whole division by 1048576: one byte short of 1 MiB gives 0, one byte short of 2 MiB gives 1,
    // and 5 MiB plus one byte gives 5. A total of 0 stays 0.
    std::vector<Case> const cases { { mib - 1, 0, 0, 0 }, { mib, 2 * mib - 1, 1, 1 }, { 5 * mib + 1, 7 * mib, 5, 7 } };
    for (auto const& c : cases) {
        NoteBench bench;
        bench.send(note::InstallProgress { .progress = { .stage = core::SteamStage::Downloading, .pct = 1.0f, .downloaded = c.downloaded, .total = c.total } });
        bench.finish();
        EXPECT_EQ(bench.published(),
            (std::vector<EventKind> { event::InstallProgress { .stage = "downloading", .downloaded_mb = c.downloaded_mb, .total_mb = c.total_mb, .pct = 1.0f } }))
            << c.downloaded << " of " << c.total;
    }
}

TEST(NoteForwarder, remembers_the_last_unexpected_exit_code_until_a_manual_start)
{
    rt::log::Capture capture;
    NoteBench bench;
    // Two exits in a row without a manual start between them, so the second has to replace the
    // first.
    bench.send(note::Exited { .exit_code = 3 });
    bench.send(note::Exited { .exit_code = 139 });
    bench.finish();
    // The outer optional says whether an exit is remembered, the inner one whether that exit had a
    // code.
    EXPECT_EQ(bench.exit_codes->take(noted_id), std::optional<std::optional<std::int32_t>> { 139 }) << "only the last code is kept";
    auto lines = capture.events_for("ward_core::manager::registry::forward_notes");
    // Must be an ASSERT, because the next line indexes the second entry.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].field("exit_code"), "139");

    rt::log::Capture cleared;
    NoteBench start;
    // An exit without a code is still remembered, which the clearing line expected below confirms.
    start.send(note::Exited { .exit_code = std::nullopt });
    start.send(note::ManualStart {});
    start.send(note::ManualStart {}); // Nothing left to clear: no line.
    start.finish();
    EXPECT_FALSE(start.exit_codes->take(noted_id));
    // Two manual starts but one clearing line: the second start finds nothing and stays silent.
    EXPECT_EQ(manager_lines(cleared),
        (std::vector<LogLine> { { Level::Warn, "server exited unexpectedly" }, { Level::Debug, "manual start cleared the previous crash's exit code" } }));
}

TEST(NoteForwarder, handles_every_queued_note_before_it_ends_and_a_failed_delivery_costs_only_that_notification)
{
    rt::log::Capture capture;
    NoteBench bench;
    // The first delivery takes this failure; the later one finds no scripted answer left.
    bench.notifier->answers.push(core::fail(core::CoreError::api("the webhook answered 500")));
    bench.send(note::MemoryWatchdogRestart { .rss_mb = 1 });
    bench.send(note::HangWatchdogRestart { .failed_probes = 2 });
    bench.send(note::Reattached { .pid = 9 });
    bench.finish();
    // One event for each note, including the one whose notification failed.
    EXPECT_EQ(bench.published().size(), 3u);
    // The notifier records attempts, so the failed delivery counts too. The reattached note sends
    // no notification.
    EXPECT_EQ(bench.notifier->texts().size(), 2u);
    auto const lines = capture.events_for("ward_core::manager");
    ASSERT_FALSE(lines.empty());
    // The exit line comes last, which shows that the queue was emptied before the forwarder ended.
    EXPECT_EQ(lines.back().message, "note forwarder exiting");
    ASSERT_EQ(lines.front().message, "notification delivery failed");
    EXPECT_EQ(lines.front().level, Level::Warn);
    // The warning carries the undelivered sentence, so the log still tells what the user missed.
    EXPECT_EQ(lines.front().field("event"), "alpha: restarted by the memory watchdog at 1 MB resident");
    // A search instead of an equality, as the error's text may have more around the message.
    EXPECT_NE(lines.front().field("error").find("the webhook answered 500"), std::string::npos);
}

TEST(NoteForwarder, takes_the_next_note_only_once_the_delivery_it_started_has_finished)
{
    NoteBench bench;
    // The first delivery stays suspended until release() is called on this handle.
    auto held = bench.notifier->answers.push_hang(core::CoreErrorOr<void> {});
    bench.send(note::MemoryWatchdogRestart { .rss_mb = 1 });
    bench.send(note::ResourceSample { .cpu_pct = 1.0f, .rss_mb = 2 });
    // poll() runs what is ready and returns, whereas run() would wait for the delivery that is
    // being held.
    bench.io.poll();
    // The event is out although its notification is not finished, so publishing comes before
    // delivery. This read also drains it, leaving only the sample for the last check.
    EXPECT_EQ(bench.published(), std::vector<EventKind> { event::RssRestartTriggered { .rss_mb = 1 } }) << "the sample waits behind the delivery";
    // Has to come before finish(), whose run() could not complete with the delivery still
    // suspended.
    held.release();
    bench.finish();
    EXPECT_EQ(bench.published(), (std::vector<EventKind> { event::RssSample { .rss_mb = 2, .cpu_pct = 1.0f } }));
}

// Set against the catalog below, this text adds NewKey, lacks GoneKey and OldKey, and writes
// ExpRate with more digits. The remaining three keys agree.
constexpr std::string_view shipped_defaults = "[/Script/Pal.PalGameWorldSettings]\n"
                                              "OptionSettings=(Difficulty=None,ExpRate=1.000000,bIsPvP=False,ServerName=\"Default Palworld Server\",NewKey=3)\n";

SettingsCatalog committed_catalog()
{
    // The order of the entries matters, since removed keys are reported in it: GoneKey before
    // OldKey.
    return SettingsCatalog { .entries = {
                                 { .key = "Difficulty", .default_text = "None", .value_type = CatalogValueType::String },
                                 { .key = "ExpRate", .default_text = "1.0", .value_type = CatalogValueType::Float },
                                 { .key = "GoneKey", .default_text = "1", .value_type = CatalogValueType::Int },
                                 { .key = "bIsPvP", .default_text = "False", .value_type = CatalogValueType::Bool },
                                 { .key = "OldKey", .default_text = "2", .value_type = CatalogValueType::Int },
                                 { .key = "ServerName", .default_text = "\"Default Palworld Server\"", .value_type = CatalogValueType::String },
                             } };
}

TEST(CatalogDrift, compares_default_texts_and_types_key_by_key)
{
    auto document = core::ini::parse_settings_ini(shipped_defaults);
    ASSERT_TRUE(document) << document.error().text();
    auto const shipped = ingest_settings_document(*document);
    // The entries keep the order of the document, and the checks below rely on that when they
    // index them. The size is asserted first so that no index runs past the end.
    ASSERT_EQ(shipped.size(), 5u);
    EXPECT_EQ(shipped[0], (CatalogEntry { .key = "Difficulty", .default_text = "None", .value_type = CatalogValueType::String })) << "a bare word is a string";
    EXPECT_EQ(shipped[1].value_type, CatalogValueType::Float);
    EXPECT_EQ(shipped[3].default_text, "\"Default Palworld Server\"") << "the text as written, quotes kept";

    auto const drift = compare_with_catalog(shipped, committed_catalog());
    // An empty result means no drift at all, so a value has to be present before its lists are
    // read.
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->new_keys, std::vector<std::string> { "NewKey" });
    EXPECT_EQ(drift->removed_keys, (std::vector<std::string> { "GoneKey", "OldKey" })) << "in catalog order";
    // The two numbers are equal, but no numeric comparison is made, so a change in formatting
    // alone counts as drift.
    EXPECT_EQ(drift->changed, (std::vector<ChangedDefault> { { .key = "ExpRate", .catalog_default = "1.0", .shipped_default = "1.000000" } }))
        << "1.000000 against 1.0 differs as text";

    // Copying the shipped entries gives a catalog without differences, and the type change below
    // is then the only one.
    SettingsCatalog same { .entries = shipped };
    EXPECT_FALSE(compare_with_catalog(shipped, same)) << "identical in every key, text and type";
    // Entry 2 is bIsPvP, ingested as a Bool. Only its type is altered here, and its text stays
    // False.
    same.entries[2].value_type = CatalogValueType::String;
    auto const typed = compare_with_catalog(shipped, same);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->changed.size(), 1u) << "a type change with the same text is a change";
}

TEST(CatalogDrift, a_steam_run_reports_the_drift_of_the_shipped_defaults_and_a_missing_file_only_warns)
{
    // One read-only catalog serves all three benches: a good file, a missing file and one that
    // does not parse.
    auto catalog = std::make_shared<SettingsCatalog const>(committed_catalog());
    {
        NoteBench bench { catalog };
        // Written before finish() starts the forwarder, which reads the file from the install
        // directory when it handles the note.
        ward::testing::write_text(bench.install.path / "DefaultPalWorldSettings.ini", std::string { shipped_defaults });
        bench.send(note::SteamCmdFinished { .buildid = 77 });
        bench.finish();
        // The build sentence comes first, then the drift. The event names new and removed keys but
        // only counts changed defaults, here 1 for ExpRate.
        EXPECT_EQ(bench.published(),
            (std::vector<EventKind> { event::Log { "Steam finished: this install is on build 77." },
                event::CatalogDrift { .new_keys = { "NewKey" }, .removed_keys = { "GoneKey", "OldKey" }, .changed_defaults = 1 } }));
    }
    {
        rt::log::Capture capture;
        NoteBench bench { catalog };
        bench.send(note::SteamCmdFinished { .buildid = 78 });
        bench.finish();
        // The drift check failing does not hold back the build sentence.
        EXPECT_EQ(bench.published(), std::vector<EventKind> { event::Log { "Steam finished: this install is on build 78." } });
        EXPECT_EQ(manager_lines(capture),
            (std::vector<LogLine> { { Level::Info, "install/update finished; checking the shipped defaults for catalog drift" },
                { Level::Warn, "could not read the shipped defaults for the catalog drift check" } }));
    }
    {
        rt::log::Capture capture;
        NoteBench bench { catalog };
        // The option list has no closing parenthesis, so the file can be read but not parsed.
        ward::testing::write_text(bench.install.path / "DefaultPalWorldSettings.ini", "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Broken\n");
        bench.send(note::SteamCmdFinished { .buildid = 79 });
        bench.finish();
        // Just the build sentence: a file that does not parse yields no drift event, instead of
        // one that lists the whole catalog as removed.
        EXPECT_EQ(bench.published().size(), 1u);
        EXPECT_EQ(manager_lines(capture).back(), (LogLine { Level::Warn, "could not parse the shipped defaults for the catalog drift check" }));
    }
}

/// The notification worker of one instance over a queue the test fills, on a context the test drives.
struct WorkerBench {
    asio::io_context io;
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<testing::RecordingNotifier> notifier = std::make_shared<testing::RecordingNotifier>();
    // The sending end of the queue, in an optional so that run() can close the queue by destroying
    // it.
    std::optional<TransitionSender> forwarder;

    WorkerBench()
    {
        auto [sender, receiver] = make_transition_queue();
        forwarder.emplace(std::move(sender));
        // The install directory need not exist, as it is only handed to the fake Steam operations,
        // which record it.
        NotificationWorkerInput input {
            .instance = noted_id, .slug = "alpha", .install_dir = "/srv/alpha", .transitions = std::move(receiver), .notifier = notifier, .steam = steam };
        asio::co_spawn(io, make_notification_worker()(std::move(input)), [](std::exception_ptr failure) {
            if (failure)
                std::rethrow_exception(failure);
        });
    }
    // Usable once per bench: it destroys the sender, and a second call would use an empty
    // optional.
    std::vector<std::string> run(std::vector<TransitionNote> notes)
    {
        for (auto& note : notes)
            EXPECT_EQ(forwarder->try_send(std::move(note)), rt::SendStatus::Sent);
        // Closing the queue after the last note lets the worker end, so that run() returns with
        // all the sentences recorded.
        forwarder.reset();
        io.run();
        return notifier->texts();
    }
};

TEST(NotificationWorker, notifies_each_transition_in_order_with_its_sentence)
{
    using K = TransitionKind;
    using S = InstanceState;
    WorkerBench bench;
    // One answer is enough, because only UpdateFinished looks up the installed build.
    bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 120 });
    // The two Crashed rows differ in their state: crashed(1) supplies attempt 1, while stopped()
    // holds no attempt number and the sentence still says 1.
    auto const texts = bench.run({
        { K::Started, S::running() },
        { K::Stopped, S::stopped() },
        { K::Crashed, S::crashed(1) },
        { K::Crashed, S::stopped() },
        { K::CrashLoop, S::crash_loop() },
        { K::UpdateStarted, S::updating(UpdatePhase::Draining) },
        { K::UpdateFinished, S::starting() },
    });
    EXPECT_EQ(texts,
        (std::vector<std::string> { "alpha: server started", "alpha: server stopped", "alpha: server crashed, restarting (attempt 1)",
            "alpha: server crashed, restarting (attempt 1)", "alpha: crash loop, automatic restarts are off until it is started by hand",
            "alpha: update started", "alpha: update finished, now on build 120" }));
    // Exactly one Steam call for seven transitions, made with the install directory the worker was
    // given.
    EXPECT_EQ(bench.steam->calls(), (std::vector<ward::testing::SteamCall> { { .op = ward::testing::SteamOp::InstalledBuildid, .install_dir = "/srv/alpha" } }));
}

TEST(NotificationWorker, an_update_finished_without_a_readable_build_sends_nothing_and_warns)
{
    struct Case {
        core::CoreErrorOr<std::optional<std::uint64_t>> installed;
        std::string warning;
    };
    // The first row is a read that worked but found no build; the second is a read that failed.
    // Each has its own warning.
    std::vector<Case> const cases {
        { std::optional<std::uint64_t> {}, "update finished but no installed buildid could be read" },
        { core::fail(core::CoreError::steam("the app manifest is unreadable")), "update finished but the installed buildid is unreadable" },
    };
    for (auto const& c : cases) {
        rt::log::Capture capture;
        WorkerBench bench;
        bench.steam->answers.installed_buildid.push(c.installed);
        // The Started note after the failed lookup shows that the worker goes on to the next
        // transition.
        auto const texts = bench.run({ { TransitionKind::UpdateFinished, InstanceState::stopped() }, { TransitionKind::Started, InstanceState::running() } });
        EXPECT_EQ(texts, std::vector<std::string> { "alpha: server started" }) << c.warning;
        EXPECT_EQ(manager_lines(capture), (std::vector<LogLine> { { Level::Warn, c.warning } }));
    }
}

} // namespace
} // namespace ward::instance::forward_notes_tests

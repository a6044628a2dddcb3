/*
 * Runs the application's setup step on temporary data folders and checks what it leaves behind:
 * shared state, databases, log lines, dialogs and the list of services to stop. Files planted
 * beforehand steer it into the path under test. SetupRun bundles what a start needs, and its run
 * method shuts down again as soon as the setup has published its state. Tests that must look at
 * the program while it is up call the setup step themselves and then the shutdown step. One test
 * drives the two halves of the setup separately, to show what happens between them.
 */
#include "shell/headless.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/release_trust/update_origin.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/startup/setup_step.h>
#include <hostwarden/startup/stop_list.h>
#include <ward/core/bans/ban_store.h>
#include <ward/core/db/connection.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/temp_dir.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/testing/eventually.h>

namespace setup_step_test {

namespace fs = std::filesystem;
using hostwarden::startup::AppState;

// The dialogs the step shows, as the operator would read them.
class RecordedDialogs final : public hostwarden::error::MessageDialogs {
public:
    bool show(hostwarden::error::MessageDialogRequest const& request) override
    {
        // Title and message are joined with a bar, so one string comparison covers both.
        shown.push_back(request.title + "|" + request.message);
        return true;
    }
    std::vector<std::string> shown;
};

// The lead is passed in because the sentence either stands alone with a capital or follows a
// semicolon in lower case.
std::string advice_end(std::string_view lead)
{
    return std::string { lead } + " hostwarden.log, next to Hostwarden's data folder.";
}

// Members are destroyed last to first, so the order matters: the runtime outlives the state whose
// services run on it, and the temporary home outlives everything that keeps files in it. data is
// built from home and has to follow it.
struct SetupRun {
    ward::testing::TempDir home;
    fs::path data = home.path / "com.hostwarden.app";
    ward::rt::Runtime runtime { 2 };
    hostwarden::commands::StateMap state;
    std::unique_ptr<hostwarden::shell::HeadlessLoop> loop = hostwarden::shell::HeadlessLoop::create();
    RecordedDialogs dialogs;
    ward::rt::log::Capture log;

    // Returns the setup's own result, even though the shutdown has run by then. A failed setup
    // publishes no AppState, so its absence means there is nothing to shut down.
    ward::rt::ErrorOr<void> run()
    {
        hostwarden::shell::SetupContext context { state, *loop, nullptr, runtime, true, data };
        hostwarden::startup::SetupOptions options;
        options.data_folder = data;
        options.dialogs = &dialogs;
        auto done = hostwarden::startup::run_setup_step(context, std::move(options));
        if (auto app = state.get<AppState>()) {
            hostwarden::shell::ShutdownContext shutdown { state, nullptr, runtime, true };
            hostwarden::startup::run_shutdown_step(shutdown);
        }
        return done;
    }
    // Matches the prefix only, because the stage figures that follow it differ from run to run.
    std::size_t stage_lines() const
    {
        std::size_t count = 0;
        for (auto const& event : log.events_for("hostwarden_lib"))
            count += event.message.starts_with("setup stages: ");
        return count;
    }
    // Creates the missing parents, so a test can plant a file deep inside a data folder that does
    // not exist yet. The stream is a temporary and closes before the function returns.
    void write(fs::path const& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream { path } << text;
    }
};

TEST(SetupStep, a_fresh_data_folder_ends_with_the_shared_state_and_one_stage_line)
{
    SetupRun run;
    ASSERT_TRUE(run.run());
    // The services are already stopped here, but the state map still holds AppState, so its fields
    // can be read.
    auto app = run.state.get<AppState>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->data_root, run.data);
    EXPECT_TRUE(app->manager->list_instances().empty());
    EXPECT_TRUE(fs::exists(run.data / "logs"));
    ASSERT_NE(app->ban_store, nullptr);
    EXPECT_EQ(app->bans, app->ban_store) << "the instance deletion clears bans through the store";
    EXPECT_TRUE(fs::exists(run.data / "bans.db"));
    EXPECT_TRUE(run.dialogs.shown.empty());
    ASSERT_EQ(run.stage_lines(), 1u);
    for (auto const& event : run.log.events_for("hostwarden_lib")) {
        if (event.message.starts_with("setup stages: ")) {
            // Compares where the names stand in the line, which pins the order of the stages and
            // leaves their durations free.
            EXPECT_TRUE(event.message.find("manager_load=") < event.message.find("notify=")
                        && event.message.find("pump=") < event.message.find("total="))
                << event.message;
        }
    }
}

// The updater's channel is checked once at start: an address the update check could never fetch, or no release key
// to verify with, is a warning naming it, and start-up goes on. The built-in origin and key pass without one.
TEST(SetupStep, an_update_channel_that_cannot_be_asked_is_a_warning_and_start_up_goes_on)
{
    {
        SetupRun run;
        ASSERT_TRUE(run.run());
        EXPECT_FALSE(run.log.mentions("updater channel not configured"));
    }
    // Each configuration changes one thing, the origin or the key. The address in the first
    // warning is the configured origin followed by /stable/latest.json.
    struct Case {
        char const* config;
        char const* warning;
    } const cases[] = {
        { R"({"origin": "http://updates.hostwarden.invalid"})",
          "the stable channel's manifest address \"http://updates.hostwarden.invalid/stable/latest.json\" is not an https address, and "
          "updates are fetched only over https" },
        { R"({"pubkey": ""})", "the updater has no release public key, so no release of the stable channel could be verified" },
    };
    ward::testing::TempDir config;
    auto const config_file = config.path / "update-test.json";
    // The route is shared by the whole process and the setup step can replace it, so it is saved
    // here and put back after each case. Without that, later tests would run against the replaced
    // origin.
    auto const route = hostwarden::release_trust::origin_route();
    // Whether this build honours the test configuration shows only in the log of a run, so the
    // warning is checked only when that line appeared.
    bool hooks = false;
    for (auto const& c : cases) {
        // Opening truncates the file, so the second configuration replaces the first, and the
        // stream closes before the setup reads it.
        std::ofstream { config_file } << c.config;
        // NB: set before the run's threads exist; the setup step reads it on this thread.
        ASSERT_EQ(::setenv("HOSTWARDEN_UPDATE_TEST_CONFIG", config_file.c_str(), 1), 0);
        SetupRun run;
        auto done = run.run();
        hooks = run.log.mentions("the update test configuration replaces the built-in update origin");
        EXPECT_TRUE(done);
        EXPECT_NE(run.state.get<AppState>(), nullptr);
        EXPECT_EQ(run.stage_lines(), 1u);
        if (hooks) {
            auto events = run.log.events_for("hostwarden_lib");
            auto warning = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.message == "updater channel not configured"; });
            ASSERT_NE(warning, events.end()) << c.config;
            EXPECT_EQ(warning->level, ward::rt::log::Level::Warn);
            EXPECT_EQ(warning->field("error"), c.warning);
        }
        hostwarden::release_trust::set_origin_route(route);
    }
    ::unsetenv("HOSTWARDEN_UPDATE_TEST_CONFIG");
    // The start itself was checked in both kinds of build; the skip concerns only the warnings.
    // GTEST_SKIP returns from the test, so the environment variable has to be cleared before it.
    if (!hooks)
        GTEST_SKIP() << "this build ignores the update test configuration, so the origin cannot be replaced";
}

// The shutdown stops what the setup step built from one list, last built first: the exit paths' tasks use all the
// rest, the pump's writes use the manager's definitions, the manager's actors use the process backend.
TEST(SetupStep, the_services_it_builds_stop_from_one_list_last_built_first)
{
    SetupRun run;
    // Built by hand, because run would shut down before the list of stops could be read.
    hostwarden::shell::SetupContext context { run.state, *run.loop, nullptr, run.runtime, true, run.data };
    hostwarden::startup::SetupOptions options;
    options.data_folder = run.data;
    options.dialogs = &run.dialogs;
    ASSERT_TRUE(hostwarden::startup::run_setup_step(context, std::move(options)));
    auto stops = run.state.get<hostwarden::startup::StopList>();
    ASSERT_NE(stops, nullptr);
    // The names stand in the order the services were built. The shutdown takes them from the back,
    // so the exit paths stop first and the SteamCMD operations last.
    EXPECT_EQ(stops->names(),
              (std::vector<std::string> { "SteamCMD operations", "process backend", "instance manager", "event pump", "exit paths" }));
    hostwarden::shell::ShutdownContext shutdown { run.state, nullptr, run.runtime, true };
    hostwarden::startup::run_shutdown_step(shutdown);
    EXPECT_TRUE(stops->names().empty()) << "each was stopped";
    for (auto const& event : run.log.events_for("hostwarden_lib"))
        EXPECT_TRUE(event.field("service").empty()) << "no stop failed or ran late: " << event.message;
    // The state still holds the manager after the shutdown, so its own task count can confirm that
    // no work was left running.
    EXPECT_EQ(run.state.get<AppState>()->manager->tasks().active(), 0u);
}

// Each named step made to fail: its dialog, its log event, and nothing after it.
TEST(SetupStep, a_named_step_that_fails_shows_its_advice_logs_it_and_stops_start_up)
{
    struct Case {
        std::string name;
        std::function<void(SetupRun&)> arrange;
        std::string step;
        std::string summary;
        // A function and not a string, because the advice names paths in a temporary folder that
        // exists only once the run does.
        std::function<std::string(SetupRun&)> advice;
    };
    auto settings = [](SetupRun& run) { return (run.data / "app.json").string(); };
    // The four app.json cases lead to three kinds of advice. Text that does not parse, or parses
    // but nests too deeply, is to be moved or repaired; a newer schema version asks for the newer
    // program; a path that cannot be opened may be undamaged. The deep case is well-formed JSON,
    // 129 arrays inside one object, so only its depth can fail it.
    std::vector<Case> cases {
        { "the instances folder is a file", [](SetupRun& run) { run.write(run.data / "instances", "x"); }, "manager_load",
          "the saved server list could not be read",
          [](SetupRun&) { return "Do not move or delete any files; " + advice_end("the full detail is in"); } },
        { "app.json is not JSON", [](SetupRun& run) { run.write(run.data / "app.json", "{"); }, "appsettings_load",
          "the app settings file (app.json) could not be read",
          [&](SetupRun& run) { return "Move or repair " + settings(run) + " and start Hostwarden again. " + advice_end("The full detail is in"); } },
        { "app.json nests deeper than the program reads",
          [](SetupRun& run) { run.write(run.data / "app.json", "{\"x\": " + std::string(129, '[') + std::string(129, ']') + "}"); }, "appsettings_load",
          "the app settings file (app.json) could not be read",
          [&](SetupRun& run) { return "Move or repair " + settings(run) + " and start Hostwarden again. " + advice_end("The full detail is in"); } },
        { "app.json is from a newer build", [](SetupRun& run) { run.write(run.data / "app.json", R"({"schema_version": 99})"); },
          "appsettings_load", "the app settings file (app.json) could not be read",
          [&](SetupRun& run) {
              // Unlike the advice for the two databases further down, this one does not offer to
              // move the file aside.
              return settings(run) + " was created by a newer version of Hostwarden, so this version cannot read it. Install that newer "
                                     "version again and start it. "
                   + advice_end("The full detail is in");
          } },
        { "app.json cannot be read", [](SetupRun& run) { fs::create_directories(run.data / "app.json"); }, "appsettings_load",
          "the app settings file (app.json) could not be read",
          [&](SetupRun& run) {
              // A folder stands where the file should be, so the read fails before there is
              // content to judge; that is why the advice does not call the file broken.
              return settings(run) + " could not be opened, but it may be undamaged: close any other program using it, check there is "
                                     "free disk space, and start Hostwarden again. "
                   + advice_end("The full detail is in");
          } },
        { "metrics.db is from a newer build",
          [](SetupRun& run) {
              // SQLite creates a missing database file but not the folder around it.
              fs::create_directories(run.data);
              auto file = ward::core::db::Connection::open(run.data / "metrics.db");
              // metrics.db keeps its version as text in a meta table. The connection goes out of
              // scope when the lambda ends, so the setup finds the file closed.
              ASSERT_TRUE(file && file->execute_batch("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                                      "INSERT INTO meta (key, value) VALUES ('schema_version', '99');"));
          },
          "metrics_open", "the metrics database (metrics.db) could not be opened",
          [](SetupRun& run) {
              return (run.data / "metrics.db").string()
                   + " was created by a newer version of Hostwarden, so this version cannot read it. Install the newer version again, or "
                     "move that file aside and start Hostwarden again (it holds recorded history only, and is rebuilt from scratch). "
                   + advice_end("The full detail is in");
          } },
        { "bans.db is from a newer build",
          [](SetupRun& run) {
              fs::create_directories(run.data);
              auto file = ward::core::db::Connection::open(run.data / "bans.db");
              // bans.db keeps its version in SQLite's user_version instead of a table, and 2 is
              // already newer than this build accepts.
              ASSERT_TRUE(file && file->pragma_update("user_version", std::int64_t { 2 }));
          },
          "bans_open", "the ban list database (bans.db) could not be opened",
          [](SetupRun& run) {
              return (run.data / "bans.db").string()
                   + " was created by a newer version of Hostwarden, so this version cannot read it. Install the newer version again, or "
                     "move that file aside and start Hostwarden again (it holds recorded history only, and is rebuilt from scratch). "
                   + advice_end("The full detail is in");
          } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case gives it an empty home, its own dialogs and its own log, so one
        // failure cannot colour the next.
        SetupRun run;
        c.arrange(run);
        auto done = run.run();
        // Has to be fatal, since done.error() is read below and exists only when the setup failed.
        ASSERT_FALSE(done);
        EXPECT_EQ(run.state.get<AppState>(), nullptr) << "nothing after the failed step runs";
        if (c.step == "metrics_open") {
            EXPECT_FALSE(fs::exists(run.data / "bans.db")) << "bans.db comes after metrics.db";
        }
        // The stage line belongs to a completed start, so an aborted one must not write it.
        EXPECT_EQ(run.stage_lines(), 0u);

        auto aborted = run.log.events_for("hostwarden_lib");
        auto event = std::find_if(aborted.begin(), aborted.end(), [](auto const& e) { return e.message.starts_with("startup aborted: "); });
        ASSERT_NE(event, aborted.end());
        EXPECT_EQ(event->level, ward::rt::log::Level::Error);
        EXPECT_EQ(event->message, "startup aborted: " + c.summary);
        EXPECT_EQ(event->field("step"), c.step);
        // The same error text has to reach three places: the returned error, the log event's field
        // and the middle paragraph of the dialog.
        EXPECT_EQ(event->field("error"), done.error().message);

        ASSERT_EQ(run.dialogs.shown.size(), 1u);
        // The recorded text is the title, a bar, and then summary, error and advice as paragraphs
        // parted by blank lines. Comparing it whole also catches a part that is missing or out of
        // order.
        EXPECT_EQ(run.dialogs.shown[0], "Hostwarden could not start|Hostwarden could not start: " + c.summary + "\n\n" + done.error().message
                                             + "\n\n" + c.advice(run));
    }
}

// The load runs before the event pump exists; what it tells the operator must still wait for the first window.
TEST(SetupStep, the_exited_while_closed_notice_of_the_load_is_held_for_the_first_window)
{
    SetupRun run;
    auto const install = run.home.path / "alpha";
    auto const id = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-0000000ea101");
    // The build id here is the one the runtime record below carries, so the install and the record
    // agree.
    run.write(install / "steamapps" / "appmanifest_2394010.acf",
        "\"AppState\"\n{\n\t\"appid\"\t\t\"2394010\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"buildid\"\t\t\"100\"\n}\n");
    run.write(install / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping", "#!/bin/sh\n");
    // The file is named after the instance id, and the same id, install folder and REST port
    // return in the runtime record, which ties the record to this instance.
    run.write(run.data / "instances" / (id.text() + ".json"),
        R"({"schema_version": 1, "spec": {"admin_password": "pw-setup", "extra_launch_flags": [], "id": ")" + id.text() + R"(", "install_dir": ")"
            + install.string() + R"(", "max_players": 8, "name": "Alpha", "ports": {"game": 18211, "query": 18212, "rest": 18213}, )"
            + R"("public_lobby": false, "rss_restart_mb": null, "schedule": [], "slug": "alpha", "update_policy": {"announce_secs": 300, "auto": false}}})");
    // A server of the last run that has exited since: its pid is free (reaped here).
    pid_t const gone = ::fork();
    // _exit leaves the child at once. A normal exit would run the test program's exit handlers and
    // flush its copied output buffers a second time.
    if (gone == 0)
        ::_exit(0);
    // A failed fork returns -1, which waitpid would take to mean whichever child ends next.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // Written as the previous run would have left it. The load then meets a record whose process
    // is gone and concludes that the server exited while the application was closed.
    ward::core::RuntimeRecord record;
    record.instance_id = id;
    record.pid = static_cast<std::uint32_t>(gone);
    record.process_start_time = 1;
    record.exe = install / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping";
    record.install_dir = install;
    record.rest_port = 18213;
    record.buildid = "100";
    record.spawned_at_utc = "2025-03-09T14:05:31Z";
    ASSERT_TRUE(ward::core::write_runtime_record(run.data, record));

    // Called directly and not through run, so the program is still up while the held events are
    // read.
    hostwarden::shell::SetupContext context { run.state, *run.loop, nullptr, run.runtime, true, run.data };
    hostwarden::startup::SetupOptions options;
    options.data_folder = run.data;
    options.dialogs = &run.dialogs;
    ASSERT_TRUE(hostwarden::startup::run_setup_step(context, std::move(options)));
    auto bus = run.state.get<hostwarden::events::EventBus>();
    ASSERT_NE(bus, nullptr);
    auto const notice = "PalServer (pid " + std::to_string(gone) + ") exited while Hostwarden was closed; not restarted because it may have been stopped on purpose.";
    // The pump's tasks fill this list on other threads, so it is read under its mutex. The lock
    // lasts for one look only and is free between polls, which lets the pump add the event.
    auto held = [&] {
        std::lock_guard lock { bus->outlet->held_mutex };
        // get_if gives null for events of another kind, and the condition stops there before the
        // message is read.
        for (auto const& event : bus->outlet->held)
            if (auto const* log = std::get_if<hostwarden::events::kind::Log>(&event.kind); log && event.instance == id && log->message == notice)
                return true;
        return false;
    };
    // The pump's tasks hand it on in their own time: a wait that ends with the event, on a long budget.
    EXPECT_TRUE(ward::testing::eventually(held)) << "no window has subscribed yet, so the notice waits in the held list";
    hostwarden::shell::ShutdownContext shutdown { run.state, nullptr, run.runtime, true };
    hostwarden::startup::run_shutdown_step(shutdown);
}

// A crash report made while the program runs hides the admin password of every instance the start loaded.
TEST(SetupStep, the_loaded_instances_admin_passwords_become_secrets_a_crash_report_hides)
{
    SetupRun run;
    // Known secrets are shared by the whole process. Clearing them first makes sure that the
    // password hidden below came from this start, and clearing them at the end keeps it out of
    // later tests.
    hostwarden::reporter::forget_known_secrets();
    auto const install = run.home.path / "alpha";
    auto const id = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-0000000ea102");
    run.write(install / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping", "#!/bin/sh\n");
    run.write(run.data / "instances" / (id.text() + ".json"),
        R"({"schema_version": 1, "spec": {"admin_password": "pw-Setup;Secret", "extra_launch_flags": [], "id": ")" + id.text()
            + R"(", "install_dir": ")" + install.string() + R"(", "max_players": 8, "name": "Alpha", "ports": {"game": 18211, "query": 18212, "rest": 18213}, )"
            + R"("public_lobby": false, "rss_restart_mb": null, "schedule": [], "slug": "alpha", "update_policy": {"announce_secs": 300, "auto": false}}})");
    hostwarden::shell::SetupContext context { run.state, *run.loop, nullptr, run.runtime, true, run.data };
    hostwarden::startup::SetupOptions options;
    options.data_folder = run.data;
    options.dialogs = &run.dialogs;
    ASSERT_TRUE(hostwarden::startup::run_setup_step(context, std::move(options)));
    // The report carries the password percent-encoded: the semicolon in pw-Setup;Secret becomes
    // %3B. Hiding only the plain spelling would let this form through.
    auto const hidden = [] {
        return hostwarden::reporter::redact_report_text("basic admin pw-Setup%3BSecret refused", {}) == "basic admin <secret> refused";
    };
    EXPECT_TRUE(ward::testing::eventually(hidden));
    hostwarden::shell::ShutdownContext shutdown { run.state, nullptr, run.runtime, true };
    hostwarden::startup::run_shutdown_step(shutdown);
    hostwarden::reporter::forget_known_secrets();
}

// The first half returns while bans.db, held by another writer, is still being opened; nothing is managed for
// the commands until the second half has waited for it.
TEST(SetupStep, the_first_half_leaves_the_databases_opening_and_the_second_waits_for_them)
{
    SetupRun run;
    fs::create_directories(run.data);
    // Creates the database with its schema and closes it again at the end of the statement, so the
    // writer below has an existing file to lock.
    ASSERT_TRUE(ward::core::bans::open_ban_store(run.data / "bans.db"));
    auto writer = ward::core::db::Connection::open(run.data / "bans.db");
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so
    // another connection that needs to write must wait until the rollback.
    ASSERT_TRUE(writer && writer->execute("BEGIN IMMEDIATE"));

    hostwarden::shell::SetupContext context { run.state, *run.loop, nullptr, run.runtime, true, run.data };
    hostwarden::startup::SetupOptions options;
    options.data_folder = run.data;
    options.dialogs = &run.dialogs;
    // Must return while the lock is held. The lock is released further down on this same thread,
    // so a first half that waited for bans.db could not get past this call in time.
    auto pending = hostwarden::startup::begin_setup_step(context, std::move(options));
    ASSERT_TRUE(pending);
    EXPECT_EQ(run.state.get<AppState>(), nullptr) << "a command finds no state before the databases are open";
    // The rollback has to come before finish, which waits for the databases; the other way round,
    // this thread would be waiting for a lock that only it can release.
    ASSERT_TRUE(writer->execute("ROLLBACK"));
    writer->close();

    ASSERT_TRUE((*pending)->finish());
    auto app = run.state.get<AppState>();
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->metrics, nullptr);
    EXPECT_NE(app->ban_store, nullptr);
    EXPECT_TRUE(run.dialogs.shown.empty());
    EXPECT_EQ(run.stage_lines(), 1u);
    hostwarden::shell::ShutdownContext shutdown { run.state, nullptr, run.runtime, true };
    hostwarden::startup::run_shutdown_step(shutdown);
}

TEST(SetupStep, a_data_folder_that_cannot_be_made_is_shown_without_a_log)
{
    SetupRun run;
    // A plain file where a parent folder is needed makes the creation fail whatever rights the
    // user has, so the test does not depend on permissions.
    run.write(run.home.path / "blocker", "x");
    // Changed before run, which hands this path to both the context and the options.
    run.data = run.home.path / "blocker" / "com.hostwarden.app";
    auto done = run.run();
    ASSERT_FALSE(done);
    ASSERT_EQ(run.dialogs.shown.size(), 1u);
    // The system's own error text stands in the middle and can vary, so only the beginning and the
    // end are compared.
    EXPECT_TRUE(run.dialogs.shown[0].starts_with("Hostwarden could not start|Hostwarden could not create its data folder at "
                                                 + run.data.string() + ": "))
        << run.dialogs.shown[0];
    EXPECT_TRUE(run.dialogs.shown[0].ends_with(
        "\n\nCheck that this location exists and that Hostwarden can write to it, then start Hostwarden again."));
    // exists answers false for a path below a plain file instead of throwing.
    EXPECT_FALSE(fs::exists(run.home.path / "blocker" / "logs"));
}

} // namespace setup_step_test

// The install command end to end over the fake release host: nothing drains before the archive is downloaded and
// verified, every failure is one sentence (the Failed event's and the command's), no staging file stays unless
// the new build was started, and a clean run swaps the program folder and starts the new build.

#include "update_bench.h"

#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/updater/app_update_install.h>
#include <hostwarden/updater/installer_launch.h>
#include <thread>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace app_update_install_tests {
namespace {

using namespace std::chrono_literals;
using namespace hostwarden::updater;
using hostwarden::exit::ExitPhase;
using hostwarden::updater::testing::UpdateBench;

std::string const unverified { hostwarden::release_trust::unverified_sentence };
std::string const download_failure = "The update could not be downloaded, so nothing was installed and no server was touched.";

// The drain is recognised by the text of its log line. If that text were reworded, the checks that
// expect no drain would still pass and prove nothing, while the checks that expect one would fail
// and show it.
bool drained(ward::rt::log::Capture const& capture) { return capture.mentions("draining every server before the app update installs"); }

TEST(AppUpdateInstall, a_clean_run_swaps_the_program_folder_and_starts_the_new_build_once_every_server_is_down)
{
    ward::rt::log::Capture capture;
    UpdateBench bench;
    bench.publish();
    auto answer = bench.call("app_update_install");
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(bench.exits_taken.load(), 1);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    auto phases = bench.phases();
    // "downloading" can repeat with each progress report, so only the first two and the last two
    // phases are pinned. Asserting four entries first keeps phases[1] and phases.size() - 2 inside
    // the list, since the subtraction would wrap on an empty one.
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases.front(), "checking");
    EXPECT_EQ(phases[1], "downloading");
    EXPECT_EQ(phases[phases.size() - 2], "draining");
    EXPECT_EQ(phases.back(), "installing");

    // The new build is in place, the old one and the unpacking folder are gone.
    EXPECT_NE(hostwarden::updater::testing::read_text(bench.program_folder() / "hostwarden"), "the old build");
    auto const executable = std::filesystem::perms::owner_exec;
    EXPECT_NE(std::filesystem::status(bench.program_folder() / "hostwarden").permissions() & executable, std::filesystem::perms::none);
    EXPECT_EQ(std::filesystem::status(bench.program_folder() / "README").permissions() & executable, std::filesystem::perms::none)
        << "only the program is made executable";
    for (auto const& entry : std::filesystem::directory_iterator(bench.folders.path))
        EXPECT_EQ(entry.path().filename().string().find("program.update-"), std::string::npos) << entry.path();

    // One line of compact JSON naming the staging file, which stays for the next start to remove.
    auto marker = hostwarden::updater::testing::read_text(bench.data / "update-attempt.json");
    auto staged = bench.staging_files();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(std::regex_match(staged[0], std::regex { "Hostwarden-updater-2\\.0\\.0-[A-Za-z0-9]{6}\\.tar\\.gz" })) << staged[0];
    // The record is compared as raw text, so key order and the absence of spaces count too. The
    // staged path is pasted in without JSON escaping, which works as long as it holds no quote or
    // backslash.
    EXPECT_EQ(marker, R"({"from":"1.0.0","to":"2.0.0","staged_installer":")" + (bench.temp_folder() / staged[0]).string() + "\"}");

    // The stub logs its arguments first; it was told this process's pid to wait for.
    std::string log;
    // The new build is a separate process, so its log is polled, and the comparison below uses the
    // last text read. The brackets show that the argument with a space arrived whole; "no" fits
    // because this test process, whose pid the stub was given, is still running.
    ward::testing::eventually([&] { return (log = hostwarden::updater::testing::read_text(bench.stub_log())).find("old pid gone") != std::string::npos; });
    EXPECT_EQ(log, "args: [--minimized] [a folder/with space]\nold pid gone: no\n");
    EXPECT_FALSE(hostwarden::updater::install_running().load());
    EXPECT_TRUE(drained(capture));
}

// Redirect needs only the host's arguments, and the two cancels are calls made during the install,
// so these three fall to the default branch of the switch. Stall needs both a host argument and a
// short timeout.
enum class Fault { CancelChecking, CancelDownloading, Redirect, Stall, OverCap, BadSignature, NoKey, CatalogOff, NoPins, OtherPin };

TEST(AppUpdateInstall, every_failure_before_the_drain_is_one_sentence_and_touches_no_server)
{
    std::string const cancelled { cancelled_sentence };
    struct Case {
        char const* name;
        Fault fault;
        std::vector<std::string> host_faults;
        std::string expected;
        // Whether the host must have been asked for the archive by the time the install fails. It
        // tells early refusals from late ones: a missing key is refused before that request, a
        // wrong catalog digest or pin only after it.
        bool downloads;
    } const cases[] = {
        { "cancel while checking", Fault::CancelChecking, { "--stall", "/stable/latest.json" }, cancelled, false },
        { "cancel while downloading", Fault::CancelDownloading, { "--stall", "/files/hostwarden-2.0.0-x86_64-linux.tar.gz" }, cancelled, true },
        { "a redirect", Fault::Redirect, { "--redirect", "/files/hostwarden-2.0.0-x86_64-linux.tar.gz=https://updates.test/elsewhere" }, download_failure, true },
        { "a stalled download", Fault::Stall, { "--stall", "/files/hostwarden-2.0.0-x86_64-linux.tar.gz" }, download_failure, true },
        { "one byte over the cap", Fault::OverCap, {}, download_failure, true },
        { "bytes the signature does not cover", Fault::BadSignature, {}, unverified, true },
        { "a build without a key", Fault::NoKey, {}, unverified, false },
        { "a catalog naming other bytes", Fault::CatalogOff, {}, unverified, true },
        { "a build without pins", Fault::NoPins, {}, unverified, true },
        { "a key that is not pinned", Fault::OtherPin, {}, unverified, true },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture capture;
        UpdateBench bench { c.host_faults };
        bench.publish();
        // Joining a path that starts with a slash would replace the root, so relative_path() drops
        // the slash: "/files/a" becomes "files/a" under the host's root.
        auto archive = bench.host.root() / std::filesystem::path(bench.archive_path()).relative_path();
        switch (c.fault) {
        // Makes the stalled transfer time out quickly; the answer.get() below has no time limit of
        // its own.
        case Fault::Stall: bench.updater->policy.download_timeout = 300ms; break;
        // Derived from the published file, so it has to follow publish(): an archive of 1,000
        // bytes gets a cap of 999.
        case Fault::OverCap: bench.updater->policy.download_cap = std::filesystem::file_size(archive) - 1; break;
        case Fault::BadSignature: ward::testing::spill(archive, ward::testing::slurp(archive) + "x"); break;
        case Fault::NoKey: bench.updater->updater.pubkey.clear(); break;
        case Fault::CatalogOff: {
            auto catalog = ward::testing::slurp(bench.host.root() / "stable/tansy.json.signed");
            // The searched text is 18 characters long, so the index lands on the first digit of
            // the digest. A 0 becomes 1 and anything else becomes 0, which changes the digest but
            // keeps it valid hex.
            auto at = catalog.find("installerSha256\":\"") + 18;
            catalog[at] = catalog[at] == '0' ? '1' : '0';
            bench.host.put("/stable/tansy.json.signed", catalog);
            // Signing the edited catalog again keeps its signature valid, so the refusal comes
            // from the digest that no longer matches the archive and not from the catalog's own
            // signature.
            bench.host.put("/stable/tansy.json.signed.minisig", bench.keys.sign(catalog));
            break;
        }
        case Fault::NoPins: bench.updater->policy.publisher_pins.clear(); break;
        case Fault::OtherPin: bench.updater->policy.publisher_pins = std::string(64, 'a'); break;
        default: break;
        }
        // The call blocks until the install ends, so it runs on its own thread while this one
        // sends the cancel. The future is declared after the bench and so destroyed first; its
        // destructor waits for the thread, which uses the bench by reference.
        std::future<hostwarden::commands::Answer> answer = std::async(std::launch::async, [&] { return bench.call("app_update_install"); });
        if (c.fault == Fault::CancelChecking || c.fault == Fault::CancelDownloading) {
            auto const wanted = c.fault == Fault::CancelChecking ? "checking" : "downloading";
            ward::testing::eventually([&] { return !bench.phases().empty() && bench.phases().back() == wanted; });
            // The phase may be reported before the request reaches the host. This row expects the
            // archive to have been requested, so the cancel is held back until the host has seen
            // it.
            if (c.fault == Fault::CancelDownloading)
                ward::testing::eventually([&] { return bench.requested(bench.archive_path()); });
            EXPECT_EQ(bench.call("app_update_cancel").json, "true") << c.name;
        }
        auto got = answer.get();
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(UpdateBench::text(got), c.expected) << c.name;
        auto events = bench.install_events();
        ASSERT_FALSE(events.empty()) << c.name;
        // Only the operator's cancel is marked as one: the window titles it by the flag, never by the sentence.
        bool const cancelled_by_operator = c.fault == Fault::CancelChecking || c.fault == Fault::CancelDownloading;
        EXPECT_EQ(events.back(), (nlohmann::json { { "phase", "failed" }, { "message", c.expected }, { "cancelled", cancelled_by_operator } })) << c.name;
        EXPECT_EQ(bench.requested(bench.archive_path()), c.downloads) << c.name;
        EXPECT_FALSE(drained(capture)) << c.name;
        EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open) << c.name;
        EXPECT_TRUE(bench.staging_files().empty()) << c.name;
        EXPECT_EQ(hostwarden::updater::testing::read_text(bench.program_folder() / "hostwarden"), "the old build") << c.name;
        EXPECT_FALSE(std::filesystem::exists(bench.data / "update-attempt.json")) << c.name;
        EXPECT_FALSE(hostwarden::updater::install_running().load()) << c.name;
    }
}

TEST(AppUpdateInstall, a_refused_release_fails_with_its_sentence_and_a_build_already_newest_says_so)
{
    UpdateBench bench;
    bench.publish();
    bench.host.put("/stable/latest.json.signed.minisig", ward::testing::MinisignKeys {}.sign("other"));
    EXPECT_EQ(UpdateBench::text(bench.call("app_update_install")), unverified);
    // Publishing again puts a valid signature back and offers the version the bench already runs,
    // so the install gets past the signature and stops at the version. It also shows that a failed
    // install does not block the next one.
    bench.publish("1.0.0");
    EXPECT_EQ(UpdateBench::text(bench.call("app_update_install")), std::string(newest_sentence));
}

TEST(AppUpdateInstall, failures_after_the_drain_reopen_the_way_out_and_reload_the_registry)
{
    enum class After { UncleanServer, CloseClick, ArchiveWithLink, FailedExchange };
    struct Case {
        char const* name;
        After fault;
        std::string expected;
        // The phase the failure must leave behind. Only the last two rows return to Open: an
        // unclean drain keeps a phase of its own, and a close click made during the update stays
        // pending as a prompt.
        ExitPhase phase;
    } const cases[] = {
        { "a server that does not stop cleanly", After::UncleanServer,
          "The update was not installed because these servers did not stop cleanly: alpha. They may still be running, so nothing was replaced. "
          "Check them, then try again.",
          ExitPhase::UpdateDrainIncomplete },
        { "a close click before the go-ahead", After::CloseClick, std::string(started_closing_sentence), ExitPhase::PromptSent },
        { "an archive holding a link", After::ArchiveWithLink, std::string(launch_failure_sentence), ExitPhase::Open },
        { "a folder exchange that fails", After::FailedExchange, std::string(launch_failure_sentence), ExitPhase::Open },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture capture;
        UpdateBench bench;
        bench.publish("2.0.0", c.fault == After::ArchiveWithLink ? std::vector<std::string> { "--link" } : std::vector<std::string> {});
        if (c.fault == After::UncleanServer) {
            ward::core::InstanceSpec alpha;
            alpha.id = ward::core::InstanceId::mint();
            alpha.slug = "alpha";
            // The state stays at running, so the drain cannot count alpha as stopped. The sender
            // is static because the manager keeps a receiver made from it; a local one would be
            // gone at the closing brace, before the install runs.
            static ward::rt::LatestSender<ward::instance::InstanceState> supervisor { ward::instance::InstanceState::running() };
            bench.manager->unaccounted_instances().insert(alpha.id, { alpha, std::nullopt, supervisor.subscribe() });
        }
        if (c.fault == After::CloseClick)
            bench.updater->policy.before_go_ahead = [&bench] { hostwarden::exit::ask_window_to_exit(bench.app); };
        // EXDEV is the error a rename between two file systems gives. The lambda returns it
        // without touching either folder, so the old build must still be in place afterwards.
        if (c.fault == After::FailedExchange)
            bench.updater->policy.exchange = [](auto const&, auto const&) { return EXDEV; };
        auto got = bench.call("app_update_install");
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(UpdateBench::text(got), c.expected) << c.name;
        EXPECT_EQ(bench.install_events().back(), (nlohmann::json { { "phase", "failed" }, { "message", c.expected }, { "cancelled", false } })) << c.name;
        EXPECT_TRUE(drained(capture)) << c.name;
        EXPECT_EQ(bench.coordinator->phase(), c.phase) << c.name;
        EXPECT_TRUE(capture.mentions("the abandoned update's registry clear was rolled back; the server list and its schedules are live again")) << c.name;
        EXPECT_TRUE(bench.staging_files().empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(bench.data / "update-attempt.json")) << c.name;
        EXPECT_EQ(hostwarden::updater::testing::read_text(bench.program_folder() / "hostwarden"), "the old build") << c.name;
        EXPECT_EQ(bench.exits_taken.load(), 0) << c.name;
        if (c.fault == After::ArchiveWithLink) {
            // The shared unpacker names what it unpacks: the update archive, not SteamCMD's.
            std::string logged;
            // The command answers only with the general launch sentence; the detail goes to the
            // log. If no event matches, the string stays empty and the prefix check fails, so a
            // missing log line is noticed.
            for (auto const& event : capture.events_for("hostwarden_lib::updater"))
                if (event.message == "the update installer could not be started")
                    logged = event.field("error");
            EXPECT_TRUE(logged.starts_with("the update archive could not be unpacked: the update archive entry hostwarden-2.0.0-x86_64-linux/passwd is a "
                                           "link or a special file and was refused; a genuine Hostwarden release holds only plain files and folders"))
                << logged;
        }
        for (auto const& entry : std::filesystem::directory_iterator(bench.folders.path))
            EXPECT_EQ(entry.path().filename().string().find("program.update-"), std::string::npos) << c.name << entry.path();
    }
}

TEST(AppUpdateInstall, a_second_request_while_one_runs_is_ignored_and_a_cancel_after_the_drain_changes_nothing)
{
    ward::rt::log::Capture capture;
    UpdateBench bench;
    bench.publish();
    // Past the drain, just before this process would end: the install still runs.
    std::string second;
    std::size_t events_before = 0;
    std::size_t events_after = 0;
    std::string cancel;
    // The install calls this in place of ending the process, so the nested calls run while the
    // outer install still counts as running. Their results are only stored here and are checked
    // once the outer call has returned.
    bench.updater->policy.exit_process = [&] {
        events_before = bench.install_events().size();
        second = bench.call("app_update_install").json;
        events_after = bench.install_events().size();
        cancel = bench.call("app_update_cancel").json;
        ++bench.exits_taken;
    };
    auto answer = bench.call("app_update_install");
    EXPECT_TRUE(answer.ok) << answer.json;
    // A successful install answers "null" as well, so this alone does not show that the second
    // request was dropped; the unchanged number of events and the log line do.
    EXPECT_EQ(second, "null");
    EXPECT_EQ(events_after, events_before);
    EXPECT_TRUE(capture.mentions("ignored an app update install request; one is already running"));
    // "true" says only that an install was running when the cancel came. That it had no effect
    // shows in the successful answer, the single exit and the last phase.
    EXPECT_EQ(cancel, "true");
    EXPECT_EQ(bench.exits_taken.load(), 1);
    EXPECT_EQ(bench.phases().back(), "installing");
    EXPECT_EQ(bench.call("app_update_cancel").json, "false");
    // The new build ran before its folder goes with the bench.
    ward::testing::eventually([&] { return hostwarden::updater::testing::read_text(bench.stub_log()).find("old pid gone") != std::string::npos; });
}

} // namespace
} // namespace app_update_install_tests

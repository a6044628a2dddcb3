// The install status a (re)mounted window asks for: a live install wins, and otherwise the attempt record is
// consumed once, removing only a staging file of ours.

#include <gtest/gtest.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/install_status.h>
#include <hostwarden/updater/installer_launch.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/rt/log.h>
#include <ward/testing/minisign_keys.h>
#include <ward/testing/temp_dir.h>

namespace install_status_tests {
namespace {

using namespace hostwarden::updater;

// Goes through the real writer, so the tests compare exact text, including field order and number
// format: a count of 600000 appears as 600000.0.
std::string json_of(UpdateInstallStatusDto const& status)
{
    hostwarden::wire::JsonWriter out;
    write_install_status(out, status);
    return out.take();
}

struct StatusBench {
    ward::testing::TempDir data { "status-data" };
    ward::testing::TempDir temp { "status-temp" };
    ward::testing::TempDir elsewhere { "status-elsewhere" };
    // The running flag and the last reported state belong to the process, not to the bench.
    // Without this reset, a value left by an earlier test could turn an expected idle or updated
    // status into a live one.
    StatusBench()
    {
        install_running().store(false);
        clear_last_install_state();
    }
    std::filesystem::path marker() const { return install_marker_path(data.path); }
    // Each call has the side effects of the real one: it can consume the record and delete the
    // staged file, so a second call on the same bench may give a different result.
    std::string status(std::string_view running = "2.0.0") const { return json_of(install_status(data.path, running, temp.path)); }
};

TEST(InstallStatus, a_running_install_is_live_with_its_last_state_or_checking_before_its_first)
{
    StatusBench bench;
    // With the default running version 2.0.0 this record would count as a finished update, so the
    // "live" answers below show that a running install takes precedence over it.
    ward::testing::spill(bench.marker(), R"({"from":"1.0.0","to":"2.0.0"})");
    install_running().store(true);
    EXPECT_EQ(bench.status(), R"({"kind":"live","state":{"phase":"checking"}})");
    hostwarden::commands::StateMap state;
    state.manage(std::make_shared<hostwarden::shell::TypedEvents>(hostwarden::shell::application_events()));
    ward::rt::log::Capture capture;
    report_install_state(state, install::Downloading { 600000, 600000 }); // No window: recorded, and a warning.
    EXPECT_TRUE(capture.mentions("could not report the update install state to the window"));
    EXPECT_EQ(bench.status(), R"({"kind":"live","state":{"phase":"downloading","received":600000.0,"total":600000.0}})");
    EXPECT_TRUE(std::filesystem::exists(bench.marker())) << "a live install leaves the record alone";
    install_running().store(false);
}

TEST(InstallStatus, the_record_is_consumed_once_and_only_our_own_staging_file_is_removed)
{
    struct Case {
        char const* name;
        std::string marker; // "<staged>" stands for the staged file's path.
        std::string staged_name;
        bool staged_in_temp;
        std::string running;
        // Either the full JSON or the bare word "interrupted", which makes the loop compare only
        // the start of the message, up to the target version.
        std::string expected;
        bool staged_removed;
        // Set for the rows whose staging file is refused. The file then stays on disk, yet the
        // update itself is still reported as done.
        bool warned;
    } const cases[] = {
        { "updated", R"({"from":"1.0.0","to":"2.0.0","staged_installer":"<staged>"})", "Hostwarden-updater-2.0.0-abc123.tar.gz", true, "2.0.0",
          R"({"kind":"updated","version":"2.0.0"})", true, false },
        { "still the old build", R"({"from":"1.0.0","to":"2.0.0"})", "", true, "1.0.0",
          R"({"kind":"interrupted","message":"The last update (v1.0.0 to v2.0.0) did not complete: Hostwarden restarted still on v1.0.0, so the installer most likely did not finish. Antivirus or a policy blocking programs in the temp folder is the usual cause. Every server was saved and stopped before the attempt. Hostwarden will offer the update again after its next check, or install v2.0.0 by hand from the downloads page."})",
          false, false },
        { "a version differing in case only", R"({"from":"1.0.0","to":"2.0.0-RC.1"})", "", true, "2.0.0-rc.1", "interrupted", false, false },
        { "a staging file elsewhere", R"({"from":"1.0.0","to":"2.0.0","staged_installer":"<staged>"})", "Hostwarden-updater-2.0.0-abc123.tar.gz", false,
          "2.0.0", R"({"kind":"updated","version":"2.0.0"})", false, true },
        { "a misnamed file", R"({"from":"1.0.0","to":"2.0.0","staged_installer":"<staged>"})", "hostwarden-updater-2.0.0-abc123.tar.gz", true, "2.0.0",
          R"({"kind":"updated","version":"2.0.0"})", false, true },
        { "another suffix", R"({"from":"1.0.0","to":"2.0.0","staged_installer":"<staged>"})", "Hostwarden-updater-2.0.0-abc123.exe", true, "2.0.0",
          R"({"kind":"updated","version":"2.0.0"})", false, true },
        { "not JSON", "{not json", "", true, "2.0.0", R"({"kind":"idle"})", false, false },
        { "no to", R"({"from":"1.0.0"})", "", true, "2.0.0", R"({"kind":"idle"})", false, false },
        { "a repeated key", R"({"from":"1.0.0","to":"2.0.0","to":"2.0.0"})", "", true, "2.0.0", R"({"kind":"idle"})", false, false },
        { "text after the object", R"({"from":"1.0.0","to":"2.0.0"} x)", "", true, "2.0.0", R"({"kind":"idle"})", false, false },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture capture;
        StatusBench bench;
        std::filesystem::path staged;
        auto marker = c.marker;
        if (!c.staged_name.empty()) {
            staged = (c.staged_in_temp ? bench.temp.path : bench.elsewhere.path) / c.staged_name;
            ward::testing::spill(staged, "archive");
            // The placeholder is 8 characters long. A row that has a staged name must also hold
            // the placeholder, because find would otherwise return npos and replace would throw.
            marker.replace(marker.find("<staged>"), 8, staged.string());
        }
        ward::testing::spill(bench.marker(), marker);
        auto got = bench.status(c.running);
        // The row behind this branch shows that case matters when versions are compared: running
        // 2.0.0-rc.1 with a record for 2.0.0-RC.1 counts as not updated.
        if (c.expected == "interrupted")
            EXPECT_TRUE(got.starts_with(R"({"kind":"interrupted","message":"The last update (v1.0.0 to v2.0.0-RC.1))")) << c.name << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
        // This holds for the records that cannot be parsed too: they answer idle and are still
        // removed, not left to be read again.
        EXPECT_FALSE(std::filesystem::exists(bench.marker())) << c.name;
        if (!staged.empty()) {
            EXPECT_EQ(!std::filesystem::exists(staged), c.staged_removed) << c.name;
        }
        EXPECT_EQ(capture.mentions("refused an invalid staged-installer ledger path"), c.warned) << c.name;
        // With the record gone, the same question now gives idle in every row, so an interruption
        // is reported a single time.
        EXPECT_EQ(bench.status(c.running), R"({"kind":"idle"})") << c.name;
    }
}

TEST(InstallStatus, without_a_data_folder_it_is_idle)
{
    ward::testing::TempDir temp;
    // No StatusBench is built here, so nothing else clears the flag for this test; a running
    // install left over from another one could answer live.
    install_running().store(false);
    EXPECT_EQ(json_of(install_status(std::nullopt, "2.0.0", temp.path)), R"({"kind":"idle"})");
}

} // namespace
} // namespace install_status_tests

// The Install command end to end: the real SteamCMD operations run the fake SteamCMD, which installs the fake
// server, and the actor seeds its settings file and forwards its progress.

#include "actor/actor_support.h"
#include "actor/fake_steamcmd.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/actor/install.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>
#include <ward/testing/run.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using testing::ActorBench;

// Two threads take part: one runs the install to its end, while the test's own thread collects
// notes and releases the held download. The real clock is used because SteamCMD runs as a real
// process here. The order matters: the release file may be written only after the wait for the 50%
// note, or the download could pass that point before the test has seen it.
TEST(RealInstall, installs_through_steamcmd_seeds_the_settings_and_sends_at_most_one_progress_note_per_percent)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::not_installed(), .note_room = 256, .clock = &rt::real_clock() } };
    ward::testing::TempDir steam_home { "install-steamcmd" };
    // SteamCMD holds its download half done until the manager has heard of it there, however slow the machine.
    auto const release = steam_home.path / "release-download";
    bench.actor->steam = testing::fake_steamcmd(steam_home.path / "steamcmd", "public_buildid=314\ndownload_hold_file=" + release.string() + "\n");
    rt::log::Capture capture;

    // The install cannot finish until the release file exists, so running it on this thread would
    // block before the file is written.
    auto install = std::async(std::launch::async, [&] { return ward::testing::run(run_install(*bench.actor)); });
    std::vector<ActorNote> notes;
    // Draining takes the notes out of the channel, so each poll adds them to `notes` for the
    // counts further down.
    auto const half_done = ward::testing::eventually([&] {
        for (auto& note : bench.drain_notes())
            notes.push_back(std::move(note));
        return std::ranges::any_of(notes, [](ActorNote const& note) {
            auto const* progress = note.get_if<note::InstallProgress>();
            return progress && progress->progress.stage == core::SteamStage::Downloading && progress_bucket(progress->progress.pct) == 50;
        });
    });
    ward::testing::write_text(release, ""); // Also when the wait failed, so the install can end.
    auto end = install.get();
    EXPECT_TRUE(half_done) << "the download's progress reached the manager while it was under way";
    // Picks up what was sent between the last poll and the end of the install, including the build
    // id.
    for (auto& note : bench.drain_notes())
        notes.push_back(std::move(note));

    EXPECT_EQ(end, InstallEnd::Continue);
    EXPECT_EQ(bench.state(), InstanceState::stopped());
    EXPECT_TRUE(fs::exists(bench.install.path / "PalServer.sh"));
    auto doc = core::load_settings_ini(core::settings_ini_path(bench.install.path));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(core::ini::ini_get_bool(*doc, "RESTAPIEnabled"), true);
    EXPECT_EQ(core::ini::ini_get_int(*doc, "RESTAPIPort"), 8212);
    EXPECT_EQ(core::ini::ini_get_str(*doc, "AdminPassword"), "s3cret");
    EXPECT_EQ(core::ini::ini_get_int(*doc, "PublicPort"), 8211) << "the rest of the server's defaults is kept";

    // The key holds the stage as well as the percent, because two stages may both report the same
    // percent. A count of 2 would mean that a second note was sent within one percent of one
    // stage.
    std::map<std::pair<core::SteamStage, std::uint32_t>, int> per_percent;
    std::optional<std::uint64_t> finished;
    for (auto const& note : notes) {
        if (auto const* progress = note.get_if<note::InstallProgress>())
            ++per_percent[{ progress->progress.stage, progress_bucket(progress->progress.pct) }];
        else if (auto const* done = note.get_if<note::SteamCmdFinished>())
            finished = done->buildid;
    }
    EXPECT_EQ(finished, 314u);
    EXPECT_TRUE(per_percent.contains({ core::SteamStage::Downloading, 50 })) << "the download's progress reached the manager";
    for (auto const& [key, count] : per_percent)
        EXPECT_EQ(count, 1) << "stage " << static_cast<int>(key.first) << ", " << key.second << "%";
    // The password was written to the settings file above, but it must not reach the log.
    EXPECT_FALSE(capture.mentions("s3cret"));
}

} // namespace
} // namespace ward::instance

// End to end with the fake SteamCMD: the bootstrap downloads it from a loopback server, then installs, validates
// and updates the server through it.

#include "../download/archive_builder.h"
#include <ward/testing/raw_http_server.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/run.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/rt/log.h>
#include <ward/steam/download/folders.h>
#include <ward/steam/steamcmd_ops.h>

using namespace ward::steam;
using ward::steam::testing::ArchiveBuilder;
using ward::testing::http_ok;
using ward::testing::RawHttpServer;
using ward::testing::RecordedRequest;
using ward::testing::Reply;
using ward::testing::run;
using ward::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string and no
// error.
std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// Builds the archive the loopback server hands out: a start script and the fake program it runs
// from linux32 beside it. Both files are stored with mode 0644, without an execute bit, so the
// bootstrap has to set it; the first test checks that it did.
std::string steamcmd_archive()
{
    auto bytes = ArchiveBuilder {}
                     .file("steamcmd.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/linux32/steamcmd\" \"$@\"\n", 0644)
                     .directory("linux32/")
                     .file("linux32/steamcmd", read(WARD_FAKE_STEAMCMD), 0644)
                     .finish();
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// Gives each test its own data directory, archive and loopback server. A test makes an operations
// object with make_ops, usually calls bootstrap, then writes settings for the fake with configure
// and runs install. The members depend on their order: the folders are built from data.path, and
// the server is declared last so that it is destroyed before the archive its handler reads.
class FakeSteamCmd : public ::testing::Test {
protected:
    TempDir data { "e2e" };
    fs::path steamcmd_dir = data.path / "steamcmd";
    fs::path install_dir = data.path / "servers" / "hill";
    std::string archive = steamcmd_archive();
    // The handler looks at archive when a request comes in, so a test can replace the bytes at any
    // time before its bootstrap. Other paths get a 404 with an empty body.
    RawHttpServer server { [this](RecordedRequest const& request, int) -> Reply {
        if (request.target() == platform::archive_path)
            return http_ok(archive);
        return { "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" };
    } };

    // Each call makes an independent object over the same folders, so a test can run two with
    // different limits against one install.
    std::shared_ptr<SteamCmdOps> make_ops(RunnerPolicy policy = {})
    {
        SteamCmdOptions options;
        options.steamcmd_dir = steamcmd_dir;
        options.runner = make_confined_runner(policy);
        // Reports 1 TiB free, so the headroom check does not depend on the disk of the machine
        // that runs the tests.
        options.free_space_probe = [](fs::path const&) -> SteamOr<std::uint64_t> { return std::uint64_t { 1 } << 40; };
        options.download_origin = server.url("");
        // A short tick lets progress be picked up during the brief runs of the fake.
        options.progress_tick = std::chrono::milliseconds { 10 };
        return SteamCmdOps::create(std::move(options));
    }

    // Replaces the whole settings file, so keys from an earlier call are gone. It needs
    // steamcmd_dir to exist, which means after bootstrap; otherwise the stream fails to open and
    // nothing is written. The temporary stream closes at the end of the statement, before the next
    // run reads the file.
    void configure(std::string const& settings) { std::ofstream(steamcmd_dir / "fake-steamcmd.cfg") << settings; }

    void bootstrap(SteamCmdOps& ops)
    {
        auto ensured = ward::testing::run(ops.ensure_steamcmd());
        // A failed ASSERT leaves only this helper, not the test that called it; the failure is
        // recorded and the test goes on.
        ASSERT_TRUE(ensured.has_value()) << ensured.error().text();
    }

    /// With `release`, the fake SteamCMD is held half-way through its download (`download_hold_file`) until the
    /// progress callback has seen it there, and makes that file.
    ward::core::CoreErrorOr<std::uint64_t> install(SteamCmdOps& ops, std::optional<std::uint64_t> target, bool validate,
        std::vector<SteamProgress>* seen = nullptr, std::optional<fs::path> release = std::nullopt)
    {
        // The callback holds the caller's vector by pointer, so the vector must outlive the run,
        // which it does because run returns only when the install has ended. The release path is
        // copied.
        ProgressCallback progress = [seen, release](SteamProgress const& p) {
            if (seen)
                seen->push_back(p);
            // Opening a temporary stream is enough to create the empty file the fake waits for.
            // Later reports may open it again, which changes nothing.
            if (release && p.stage == SteamStage::Downloading && p.downloaded >= 500)
                std::ofstream { *release };
        };
        return ward::testing::run(ops.install_or_update(install_dir, target, validate, progress));
    }
};

} // namespace

TEST_F(FakeSteamCmd, bootstrap_install_validate_and_update)
{
    auto ops = make_ops();
    bootstrap(*ops);
    EXPECT_TRUE(is_usable_program_file(ops->program_file(), data.path));
    EXPECT_EQ(read(steamcmd_dir / marker_name), marker_content);
    struct stat st {};
    ASSERT_EQ(::stat((steamcmd_dir / "linux32" / "steamcmd").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Remembers the request count after the first bootstrap, so that the second can be shown to
    // add none.
    auto const downloads = server.requests().size();

    // A usable SteamCMD is reused without the network and without the run lock.
    {
        // With the lock held here, a bootstrap that tried to take it could not succeed.
        auto held = ops->run_lock().try_lock();
        ASSERT_TRUE(held.has_value());
        bootstrap(*ops);
    }
    EXPECT_EQ(server.requests().size(), downloads);

    // The install waits half-way until its progress has been seen, so the progress is there however slow the reads.
    auto const release = data.path / "release-download";
    // The hold file does not exist yet, so the fake stops half-way until the progress callback in
    // install creates it.
    configure("public_buildid=100\ndownload_hold_file=" + release.string() + "\nserver_binary=" + WARD_FAKE_PALSERVER + "\n");
    EXPECT_EQ(ward::testing::run(ops->remote_buildid()).value(), 100u);
    // A folder without an install is an empty value and not an error; calling value() would throw
    // on an error.
    EXPECT_EQ(ops->installed_buildid(install_dir).value(), std::nullopt);

    std::vector<SteamProgress> seen;
    auto installed = install(*ops, std::nullopt, true, &seen, release);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(*installed, 100u);
    EXPECT_EQ(ops->installed_buildid(install_dir).value(), 100u);
    EXPECT_TRUE(fs::exists(install_dir / "PalServer.sh"));
    EXPECT_TRUE(fs::exists(install_dir / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping"));
    EXPECT_TRUE(fs::exists(install_dir / "DefaultPalWorldSettings.ini"));
    // Comparing sizes shows that the server binary came through whole and not just that a file of
    // that name exists.
    EXPECT_EQ(fs::file_size(install_dir / "Pal" / "Binaries" / "Linux" / "PalServer-Linux-Shipping"), fs::file_size(WARD_FAKE_PALSERVER));

    // Progress arrives in the order SteamCMD wrote it.
    std::vector<std::uint64_t> downloaded;
    for (auto const& p : seen)
        if (p.stage == SteamStage::Downloading)
            downloaded.push_back(p.downloaded);
    // An empty list also counts as sorted, so this check keeps the next one from passing with no
    // progress at all. Equal neighbours are allowed, since the same count may be reported twice.
    EXPECT_FALSE(downloaded.empty());
    EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto const& p) { return p.stage == SteamStage::Verifying; }));

    // A validate pass over the current build leaves the manifest as it was: a verified no-op.
    ward::rt::log::Capture capture;
    auto validated = install(*ops, std::nullopt, true);
    ASSERT_TRUE(validated.has_value()) << validated.error().text();
    EXPECT_EQ(*validated, 100u);
    EXPECT_TRUE(capture.mentions("app_update had nothing to do"));

    // A newer public build: the query sees it and the update installs it.
    configure("public_buildid=200\n");
    // The new settings no longer name a hold file, so the update below runs through without a
    // progress callback to release it.
    EXPECT_EQ(ward::testing::run(ops->remote_buildid()).value(), 200u);
    // The target is the build the query just returned; the result must be the build found
    // installed, also 200.
    auto updated = install(*ops, 200, false);
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
    EXPECT_EQ(*updated, 200u);
    EXPECT_EQ(ops->installed_buildid(install_dir).value(), 200u);
}

TEST_F(FakeSteamCmd, a_first_run_self_update_is_retried_once)
{
    // The fake is told to update itself on its first run and to do the requested work on the next.
    // The single call to install must hide this and still return build 100, with the log message
    // as proof that the retry took place.
    auto ops = make_ops();
    bootstrap(*ops);
    configure("self_update_once=1\n");
    ward::rt::log::Capture capture;
    auto installed = install(*ops, std::nullopt, false);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(*installed, 100u);
    EXPECT_TRUE(capture.mentions("steamcmd self-updated on first run instead of running the requested commands; retrying install/update once"));
}

TEST_F(FakeSteamCmd, failures_of_the_install_are_reported_and_never_give_a_build)
{
    auto ops = make_ops();
    bootstrap(*ops);
    struct Case {
        std::string settings;
        std::string text;
    };
    // Each row pairs a setting of the fake with the full error text. They cover a failing exit
    // status, a successful exit with a manifest that is still incomplete (StateFlags 6), and a
    // successful exit that left the manifest untouched.
    Case const cases[] {
        { "fail=disk_full\n", "steam error: process error: steamcmd exited with status 8 during install/update of appid 2394010; steamcmd reported: "
                                "\"Error! App '2394010' state is 0x202 after update job.\"" },
        { "partial=1\n", "steam error: steamcmd exited successfully but the app manifest still reports an incomplete install (StateFlags 6; "
                         "byte counters or TargetBuildID may also be outstanding)" },
        { "untouched=1\n", "steam error: steamcmd exited successfully but did not touch the app manifest for appid 2394010, so nothing was "
                           "installed or updated. The build already on disk is unchanged and is not being reported as a completed update. "
                           "SteamCMD's own transcript says the app finished, which is exactly why the transcript is not accepted on its "
                           "own here: the files on disk did not change. There is no complete install on disk that could have been "
                           "already up to date." },
    };
    for (auto const& c : cases) {
        // Every case starts without an install, so a manifest left by the case before cannot
        // change the verdict.
        fs::remove_all(install_dir);
        configure(c.settings);
        auto result = install(*ops, std::nullopt, false);
        ASSERT_FALSE(result.has_value()) << c.settings;
        EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(ops->installed_buildid(install_dir).value(), std::nullopt) << "the partial manifest reads as no install";
}

TEST_F(FakeSteamCmd, a_silent_steamcmd_is_killed_and_a_slow_query_hits_its_deadline)
{
    // The first value is the silence limit, which appears as 1s in the error text below.
    auto ops = make_ops({ std::chrono::seconds { 1 }, std::chrono::milliseconds { 100 } });
    bootstrap(*ops);
    configure("silent=1\n"); // Until it is killed: the runner's limits are what end it.
    auto silent = install(*ops, std::nullopt, false);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().text(), "steam error: process error: " + ops->program_file().string()
        + " produced no pipe or console-log output for 1s; killed it rather than wait forever");

    // The fake is still configured to be silent, but this object has the default runner policy.
    // The one second passed to run_steamcmd therefore ends the query, and the error speaks of a
    // deadline and not of missing output.
    auto patient = make_ops();
    auto slow = ward::testing::run(patient->run_steamcmd({ "+login", "anonymous", "+quit" }, std::chrono::seconds { 1 }));
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().message.starts_with("SteamCMD did not answer within 1 seconds and was stopped."));
}

TEST_F(FakeSteamCmd, without_steamcmd_nothing_runs_and_bad_folders_are_refused)
{
    auto ops = make_ops();
    // No bootstrap has run, so steamcmd_dir does not exist. The install must report that and not
    // download SteamCMD by itself.
    auto missing = install(*ops, std::nullopt, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text().starts_with("steam error: SteamCMD is not installed for this data directory (import-only)."));
    EXPECT_TRUE(missing.error().text().ends_with("(" + steamcmd_dir.string() + " does not exist)"));

    // With SteamCMD in place the missing-program error is out of the way, and the next two calls
    // reach the checks of the install folder: one inside steamcmd_dir, one relative.
    bootstrap(*ops);
    auto nested = ward::testing::run(ops->install_or_update(steamcmd_dir / "server", std::nullopt, false, {}));
    ASSERT_FALSE(nested.has_value());
    EXPECT_TRUE(nested.error().text().find("must be separate, non-nested folders") != std::string::npos);
    auto relative = ward::testing::run(ops->install_or_update("servers/hill", std::nullopt, false, {}));
    ASSERT_FALSE(relative.has_value());
    EXPECT_TRUE(relative.error().text().starts_with("steam error: the install folder must be a full path"));
}

TEST_F(FakeSteamCmd, an_unusable_program_file_in_our_folder_is_replaced_but_a_foreign_folder_is_left_alone)
{
    auto ops = make_ops();
    bootstrap(*ops);
    { std::ofstream(ops->program_file(), std::ios::trunc); }
    // The program file has just been cut to zero bytes while the marker file stays. The marker
    // shows the folder is ours, so the bootstrap may replace its contents.
    ward::rt::log::Capture capture;
    bootstrap(*ops);
    EXPECT_TRUE(capture.mentions("the SteamCMD program file is there but unusable"));
    EXPECT_GT(fs::file_size(ops->program_file()), 0u);

    fs::remove_all(steamcmd_dir);
    // The folder is made anew without the marker but with an equally empty program file. The
    // missing marker must now turn the replacement into a refusal that keeps notes.txt.
    fs::create_directories(steamcmd_dir);
    std::ofstream(steamcmd_dir / "notes.txt") << "mine";
    { std::ofstream(ops->program_file(), std::ios::trunc); }
    auto refused = ward::testing::run(ops->ensure_steamcmd());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("steam error: download error: Hostwarden did not install SteamCMD into"));
    EXPECT_EQ(read(steamcmd_dir / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(ops->program_file())) << "nothing is deleted from a folder Hostwarden did not mark";
}

namespace {

// Finishes once a staging folder holds the named entry: the bootstrap is unpacking.
boost::asio::awaitable<void> wait_for_unpacking(fs::path data, std::string entry)
{
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor };
    for (;;) {
        // Staging folders lie directly in the data directory, beside the final steamcmd folder.
        // The entry is looked for inside them because the folder alone does not show that
        // unpacking has begun.
        for (auto const& item : fs::directory_iterator { data })
            if (item.path().filename().string().starts_with("steamcmd.tmp-") && fs::exists(item.path() / entry))
                co_return;
        // Waiting on a timer gives the executor back between looks, so the bootstrap running on it
        // can go on.
        timer.expires_after(std::chrono::milliseconds { 2 });
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// What abandon_while_unpacking saw at the moment the caller gave up. The checks are left to the
// test, because an ASSERT cannot be used in a coroutine.
struct Abandoned {
    bool bootstrap_returned_first { false };
    bool run_lock_held_after_return { false };
};

boost::asio::awaitable<Abandoned> abandon_while_unpacking(std::shared_ptr<SteamCmdOps> ops, fs::path data)
{
    using namespace boost::asio::experimental::awaitable_operators;
    Abandoned seen;
    // The operator finishes with the first side to complete and cancels the other. Index 0 would
    // mean that the bootstrap ended before unpacking was seen, and the test would then have
    // abandoned nothing.
    auto first = co_await (ops->ensure_steamcmd() || wait_for_unpacking(data, "big"));
    seen.bootstrap_returned_first = first.index() == 0;
    // Read before the next co_await, because the supervisor could release the lock as soon as this
    // coroutine suspends.
    seen.run_lock_held_after_return = ops->run_lock().is_locked();
    // The supervisor, a task of the operations object, stops at its next read, cleans up and only then lets go of
    // the locks.
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor };
    // Waits for both locks, so that the test looks at the folder only after the cleanup. There is
    // no time limit here: a lock that is never released hangs the test.
    while (ops->run_lock().is_locked() || ops->bootstrap_lock().is_locked()) {
        timer.expires_after(std::chrono::milliseconds { 2 });
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return seen;
}

struct StoppedWhileUnpacking {
    ward::core::CoreErrorOr<void> bootstrap;
    bool locks_held_after_stop { true };
};

// Stops the operations object while its bootstrap is still waiting for the supervisor to unpack.
boost::asio::awaitable<bool> stop_once_unpacking(std::shared_ptr<SteamCmdOps> ops, fs::path data)
{
    auto unpacking = wait_for_unpacking(std::move(data), "big");
    co_await std::move(unpacking);
    // The lock state is read straight after stop completes, with no wait between, so a release
    // that came later would show up as a held lock.
    co_await ops->stop();
    co_return ops->run_lock().is_locked() || ops->bootstrap_lock().is_locked();
}

boost::asio::awaitable<StoppedWhileUnpacking> bootstrap_and_stop(std::shared_ptr<SteamCmdOps> ops, fs::path data)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto bootstrap = ops->ensure_steamcmd();
    auto stop = stop_once_unpacking(ops, std::move(data));
    // Both sides run to their end, since a failed bootstrap comes back as a value and not as an
    // exception. The first element is the bootstrap's result and the second tells whether a lock
    // was still held.
    auto both = co_await (std::move(bootstrap) && std::move(stop));
    co_return StoppedWhileUnpacking { std::get<0>(both), std::get<1>(both) };
}

} // namespace

TEST_F(FakeSteamCmd, a_caller_that_gives_up_while_unpacking_leaves_the_folder_as_it_was)
{
    // 128 MiB of zeros keeps the unpacking busy long enough for the 2 ms checks to catch it. The
    // entry is named "big" because the waiting coroutines look for that name.
    auto bytes = ArchiveBuilder {}.zeros("big", 128 << 20).file("steamcmd.sh", "#!/bin/sh\n").finish();
    // The archive is replaced before the bootstrap asks for it, so the server sends this one.
    archive.assign(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    auto ops = make_ops();
    auto seen = ward::testing::run(abandon_while_unpacking(ops, data.path));
    EXPECT_FALSE(seen.bootstrap_returned_first);
    EXPECT_TRUE(seen.run_lock_held_after_return) << "the supervisor keeps the run lock until the swap has ended";
    EXPECT_FALSE(fs::exists(steamcmd_dir));
    // The data directory must be empty again, so anything found is a leftover and is reported by
    // its path.
    for (auto const& item : fs::directory_iterator { data.path })
        ADD_FAILURE() << "left behind: " << item.path();
}

TEST_F(FakeSteamCmd, headroom_and_the_depot_regression_verdict)
{
    // 3 GiB free: enough for a validate pass over an existing install, not for a fresh install (12 GiB).
    SteamCmdOptions options;
    options.steamcmd_dir = steamcmd_dir;
    // 3 GiB lies between the two limits tested here: above the 2 GiB for validating and below the
    // 12 GiB (12884901888 bytes) for a fresh install.
    options.free_space_probe = [](fs::path const&) -> SteamOr<std::uint64_t> { return std::uint64_t { 3 } << 30; };
    options.download_origin = server.url("");
    options.progress_tick = std::chrono::milliseconds { 10 };
    auto tight = SteamCmdOps::create(std::move(options));
    bootstrap(*tight);
    auto fresh = install(*tight, std::nullopt, true);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_TRUE(fresh.error().text().ends_with("bytes are available, but 12884901888 bytes of headroom are required. Free space and try again; nothing was changed"))
        << fresh.error().text();

    auto roomy = make_ops();
    // The second object sees 1 TiB free and installs into the same folder. That turns the next
    // validate of the first object into a pass over an existing install, with the same 3 GiB free.
    ASSERT_TRUE(install(*roomy, std::nullopt, false).has_value());
    EXPECT_TRUE(install(*tight, std::nullopt, true).has_value()) << "2 GiB suffice to validate an existing install";

    // SteamCMD leaves the manifest alone, the depot answers 100, but the update was asked for because it had
    // reported 200: not a server that was already up to date.
    configure("untouched=1\n");
    // Asks for 200 while the disk and the depot both say 100. Without the target this would look
    // like an install that is already up to date.
    auto regressed = install(*roomy, 200, false);
    ASSERT_FALSE(regressed.has_value());
    EXPECT_NE(regressed.error().text().find(" The build on disk (100) is what the depot answers now (100), but this run was dispatched because the depot reported 200:"),
        std::string::npos)
        << regressed.error().text();
    // The failed run must leave the recorded build as it was.
    EXPECT_EQ(roomy->installed_buildid(install_dir).value(), 100u);
}

TEST_F(FakeSteamCmd, stopping_the_operations_ends_the_supervisor_before_stop_completes)
{
    auto bytes = ArchiveBuilder {}.zeros("big", 128 << 20).file("steamcmd.sh", "#!/bin/sh\n").finish();
    archive.assign(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    auto ops = make_ops();
    // Here the caller stays and the operations object is stopped, so the bootstrap gets an error
    // back and is not cancelled from outside.
    auto seen = ward::testing::run(bootstrap_and_stop(ops, data.path));
    ASSERT_FALSE(seen.bootstrap.has_value()) << "the bootstrap learns that its supervisor was stopped";
    EXPECT_NE(seen.bootstrap.error().text().find("cancelled"), std::string::npos) << seen.bootstrap.error().text();
    EXPECT_FALSE(seen.locks_held_after_stop) << "stop completes only after the supervisor let go of the locks";
    // Neither the final folder nor a staging folder may remain, because the supervisor cleans up
    // before it releases the locks.
    EXPECT_FALSE(fs::exists(steamcmd_dir));
    for (auto const& item : fs::directory_iterator { data.path })
        ADD_FAILURE() << "left behind: " << item.path();
}

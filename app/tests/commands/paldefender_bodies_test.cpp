/*
 * Runs the PalDefender commands against real files in temporary folders, with GitHub, the platform
 * and the confirmation prompt replaced by the bench's seams. A test sets up routes, files, pins
 * and the instance state, calls a command by name, then checks the answer together with the traces
 * on disk, in the settings store and in the busy marks. PluginBench supplies that set-up, and
 * LatestBench adds a release whose pin matches its archive at construction. Refusals are checked
 * for leaving nothing behind as well as for their wording.
 */
#include "commands/instance_bench.h"

#include <fmt/format.h>
#include <hostwarden/commands/paldefender_seams.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>
#include "paldefender_gh/fake_github.h"

namespace paldefender_bodies_test {

namespace fs = std::filesystem;
using hostwarden::commands::PalDefenderSeams;
using hostwarden::commands::testing::InstanceBench;
using hostwarden::paldefender_gh::PinnedArchive;
using hostwarden::paldefender_gh::testing::FakeGithub;
using hostwarden::paldefender_gh::testing::release_json;
using ward::core::paldefender::win64_dir;
using ward::core::save::ServerPlatform;
using ward::instance::InstanceState;
using ward::testing::read_text;
using ward::testing::write_text;

// The instance commands' bench with the plug-in's seams: the fake GitHub, a chosen platform, a recorded prompt,
// and one instance whose state the test sets. Nothing listens on its REST port, so the world operation's
// occupancy probe finds it idle.
struct PluginBench : InstanceBench {
    FakeGithub github;
    std::shared_ptr<PalDefenderSeams> seams = std::make_shared<PalDefenderSeams>();
    // Guards `prompted` in the callback and in prompts(). Tests that read `prompted` directly do
    // so only after the command has answered.
    std::mutex prompt_mutex;
    std::vector<fs::path> prompted;
    bool confirm { false };
    // The order of these members matters: `id` and `install` are initialized from `alpha`, so they
    // have to be declared after it.
    ward::core::InstanceSpec alpha = spec(1, "alpha");
    ward::core::InstanceId id = alpha.id;
    fs::path install = alpha.install_dir;
    // Optional because the puppet can be added only in the constructor's body, after the seams are
    // in place. Tests change the instance's state later through `parts->states`.
    std::optional<ward::instance::testing::HandleParts> parts;

    explicit PluginBench(ServerPlatform platform = ServerPlatform::Windows, std::vector<PinnedArchive> pins = {},
                         InstanceState initial = InstanceState::stopped())
    {
        // The refusal is given as an error cause as well as text, so code that tells failures
        // apart by their cause recognizes it.
        control->answers.info.set_default(
            ward::core::fail(ward::core::CoreError::api("connection refused").with_cause(ward::core::ErrorCause::ConnectionRefused)));
        seams->source = github.source(std::move(pins));
        seams->platform = platform;
        // The callback captures `this` and answers with the current value of `confirm`, so a test
        // can switch from refusing to accepting between two calls on the same bench.
        seams->confirm_outside_archive = [this](fs::path const& archive) {
            std::lock_guard lock { prompt_mutex };
            prompted.push_back(archive);
            return confirm;
        };
        // The state map gets the same shared object the test holds, with source, platform and
        // prompt already filled in.
        state_map->manage(seams);
        parts.emplace(add_puppet(alpha, std::move(initial)));
    }
    nlohmann::json id_arg() const { return { { "id", id.text() } }; }
    fs::path win64() const { return win64_dir(install); }
    fs::path owned() const { return data / "paldefender" / "downloads"; }
    /// The answer's value; a failure fails the test.
    nlohmann::json value(std::string const& name, nlohmann::json args)
    {
        auto answer = call(name, std::move(args));
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. After a failure the answer is still parsed and returned.
        EXPECT_TRUE(answer.ok) << name << " failed: " << answer.json;
        return nlohmann::json::parse(answer.json);
    }
    std::size_t prompts()
    {
        std::lock_guard lock { prompt_mutex };
        return prompted.size();
    }
};

// Starts at "failed:" so that each test can put its own command name in front.
std::string const linux_refusal = "failed: invalid spec: PalDefender is a Windows plug-in; the Linux dedicated server cannot load it, so Hostwarden "
                                  "does not install it on alpha. Nothing was changed.";

TEST(PaldefenderCommands, on_linux_both_installs_refuse_before_any_request_prompt_or_write)
{
    PluginBench bench { ServerPlatform::Linux };
    auto outside = bench.installs / "PalDefender_Windows.zip";
    // These bytes are no real archive. The platform refusal therefore has to come before the file
    // is opened, or the failure would be about the archive instead.
    write_text(outside, "zip");
    EXPECT_EQ(bench.failure("paldefender_install_latest", bench.id_arg()), "paldefender_install_latest " + linux_refusal);
    EXPECT_EQ(bench.failure("paldefender_install_from_zip", { { "id", bench.id.text() }, { "zipPath", outside.string() } }),
              "paldefender_install_from_zip " + linux_refusal);
    EXPECT_EQ(bench.github.requests(), 0u);
    EXPECT_TRUE(bench.prompted.empty());
    // Not even the program's own plug-in folder may appear, which rules out a download or staging
    // step that began before the refusal.
    EXPECT_FALSE(fs::exists(bench.data / "paldefender"));
    EXPECT_FALSE(fs::exists(bench.win64()));
    EXPECT_FALSE(bench.app->paldefender_busy->is_marked(bench.id));
}

TEST(PaldefenderCommands, status_and_uninstall_work_on_files_a_windows_install_left)
{
    PluginBench bench { ServerPlatform::Linux };
    // On Linux only the installs refuse. Status still answers, and reports through
    // `server_loads_plugin` that the files would have no effect there.
    EXPECT_EQ(bench.value("paldefender_status", bench.id_arg()), nlohmann::json({ { "status", "not_installed" }, { "server_loads_plugin", false } }));
    // One plug-in library, the saved copy of the server's own library, and the configuration are
    // present. Only PalDefender.dll is reported as missing, which makes the status partial; the
    // absent d3d9_config.json does not count.
    write_text(bench.win64() / "d3d9.dll", "plugin");
    write_text(bench.win64() / "d3d9.dll.pre-paldefender.bak", "server's own");
    write_text(bench.win64() / "PalDefender" / "Config.json", "{}");
    EXPECT_EQ(bench.value("paldefender_status", bench.id_arg()), nlohmann::json::parse(R"({"status":"partial","missing":["PalDefender.dll"],"server_loads_plugin":false})"));

    auto report = bench.value("paldefender_uninstall", { { "id", bench.id.text() }, { "keepConfig", true } });
    // `skipped` mixes two reasons: PalDefender.dll and d3d9_config.json were never there, while
    // the PalDefender folder is kept because keepConfig is true.
    EXPECT_EQ(report, nlohmann::json::parse(R"({"removed":["d3d9.dll"],"skipped":["PalDefender.dll","d3d9_config.json","PalDefender"],"config_kept":true})"));
    // d3d9.dll counts as removed, yet a file of that name exists again: the uninstall put the
    // saved copy back in its place.
    EXPECT_EQ(read_text(bench.win64() / "d3d9.dll"), "server's own");
    EXPECT_FALSE(bench.app->paldefender_busy->is_marked(bench.id));
}

TEST(PaldefenderCommands, the_writing_commands_refuse_an_instance_that_is_not_stopped_or_already_busy)
{
    PluginBench bench;
    // A single plug-in file is enough for the partial status below, and its survival shows that no
    // refused uninstall touched the disk.
    write_text(bench.win64() / "PalDefender.dll", "x");
    nlohmann::json const args { { "id", bench.id.text() }, { "keepConfig", false } };
    std::vector<std::pair<InstanceState, std::string>> const cases {
        { InstanceState::running(), "Running { health: Healthy }" },
        { InstanceState::starting(), "Starting" },
        { InstanceState::not_installed(), "NotInstalled" },
        { InstanceState::broken("gone"), "Broken { reason: \"gone\" }" },
    };
    for (auto const& [state, shown] : cases) {
        // All four states run on one bench, so a mark left by one refusal would turn the next one
        // into the "already running" text.
        bench.parts->states.set(state);
        EXPECT_EQ(bench.failure("paldefender_uninstall", args),
                  "paldefender_uninstall failed: refusing to paldefender_uninstall for alpha: the instance must be Stopped, it is " + shown);
        EXPECT_FALSE(bench.app->paldefender_busy->is_marked(bench.id)) << shown;
        auto const status = bench.value("paldefender_status", bench.id_arg());
        EXPECT_EQ(status["status"], "partial") << "the status reads in any state";
        EXPECT_EQ(status["server_loads_plugin"], true) << "a Windows server loads the plug-in";
    }
    EXPECT_TRUE(fs::exists(bench.win64() / "PalDefender.dll"));

    bench.parts->states.set(InstanceState::stopped());
    {
        // The mark is held by `busy` and given back when this block ends. Without the inner braces
        // the uninstall that follows would be refused as well.
        auto busy = bench.app->paldefender_busy->try_mark(bench.id);
        EXPECT_EQ(bench.failure("paldefender_uninstall", args),
                  "paldefender_uninstall failed: refusing to paldefender_uninstall for alpha: another PalDefender install or uninstall is already "
                  "running against this instance");
    }
    EXPECT_TRUE(bench.value("paldefender_uninstall", args).is_object()) << "no refusal left a mark behind";
    EXPECT_FALSE(fs::exists(bench.win64() / "PalDefender.dll"));
}

TEST(PaldefenderCommands, versions_leave_out_drafts_and_prereleases_and_mark_what_is_pinned)
{
    // Only v3 has a pin, so v3 alone can be installable in the answer.
    PluginBench bench { ServerPlatform::Windows, { { "v3", "PalDefender.zip", std::string(64, 'a') } } };
    *bench.github.route = [](std::string const& host, std::string const& path) {
        EXPECT_EQ(host, "api.gh.test");
        EXPECT_EQ(path, "/repos/Brennisk/PalDefender/releases");
        // insert(1, ...) places the flag right behind the opening brace of the release object. Of
        // the five releases v4-rc and v4-draft drop out; v2 has no pin, and v1 has no pin and two
        // archives, so both stay listed but not installable.
        return ward::testing::http_ok("[" + release_json("v4-rc", "PalDefender.zip", 1).insert(1, R"("prerelease":true,)") + ","
                                      + release_json("v4-draft", "PalDefender.zip", 1).insert(1, R"("draft":true,)") + "," + release_json("v3", "PalDefender.zip", 1)
                                      + "," + release_json("v2", "PalDefender.zip", 1)
                                      + R"(,{"tag_name":"v1","assets":[{"name":"a.zip","size":1,"browser_download_url":"u"},{"name":"b.zip","size":1,"browser_download_url":"u"}]}])");
    };
    EXPECT_EQ(bench.value("paldefender_versions", nlohmann::json::object()), nlohmann::json::parse(
        R"([{"tag":"v3","installable":true},{"tag":"v2","installable":false},{"tag":"v1","installable":false}])"));
}

TEST(PaldefenderCommands, check_update_compares_only_a_tag_this_program_recorded)
{
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> recorded;
        std::string latest;
        // A text that starts with "{" is compared as a JSON value, so key order does not matter;
        // anything else is the exact failure text.
        std::string answer; // or the failure
    };
    // An update is reported only when plug-in files exist and a recorded tag differs from the
    // latest: v2 against v3 with d3d9.dll present. Without a record the installed tag is null, and
    // without files a recorded v2 does not count as installed. In the last row v9 has no pin, so
    // the command fails rather than advise an unpinned release.
    std::vector<Case> const cases {
        { { "d3d9.dll", "PalDefender.dll" }, std::nullopt, "v3", R"({"installed":true,"installed_tag":null,"latest_tag":"v3","update_available":false})" },
        { { "d3d9.dll" }, "v2", "v3", R"({"installed":true,"installed_tag":"v2","latest_tag":"v3","update_available":true})" },
        { {}, "v2", "v3", R"({"installed":false,"installed_tag":"v2","latest_tag":"v3","update_available":false})" },
        { { "d3d9.dll" }, "v3", "v3", R"({"installed":true,"installed_tag":"v3","latest_tag":"v3","update_available":false})" },
        { {}, std::nullopt, "v9", "paldefender_check_update failed: PalDefender's latest release v9 has not been reviewed by this version of Hostwarden; "
                                  "update status is unavailable until Hostwarden pins its archive" },
    };
    for (auto const& c : cases) {
        // A fresh bench for each row keeps files and recorded tags from leaking into the next one.
        PluginBench bench { ServerPlatform::Windows, { { "v3", "PalDefender.zip", std::string(64, 'a') } } };
        for (auto const& file : c.files)
            write_text(bench.win64() / file, "x");
        if (c.recorded) {
            // Writes the tag straight into the settings store, as a finished install would have.
            // Rows without a tag leave the store untouched.
            ASSERT_TRUE(bench.app->settings_store.modify([&](auto& settings) { settings.instances[bench.id.text()].paldefender_tag = c.recorded; }));
        }
        *bench.github.route = [&](std::string const&, std::string const& path) {
            EXPECT_EQ(path, "/repos/Brennisk/PalDefender/releases/latest");
            return ward::testing::http_ok(release_json(c.latest, "PalDefender.zip", 1));
        };
        auto answer = bench.call("paldefender_check_update", bench.id_arg());
        if (c.answer.starts_with("{"))
            EXPECT_EQ(nlohmann::json::parse(answer.json), nlohmann::json::parse(c.answer));
        else
            EXPECT_EQ(nlohmann::json::parse(answer.json).get<std::string>(), c.answer);
    }
}

// The fake's latest release "v3" and its archive, pinned.
struct LatestBench : PluginBench {
    std::string archive;
    // The base class is initialized before `archive`, so the pin is hashed from `bytes` while they
    // are still whole, and only then are they moved. The pin stays fixed even if a test alters
    // `archive` later.
    explicit LatestBench(std::string bytes)
        : PluginBench(ServerPlatform::Windows, { { "v3", "PalDefender.zip", hostwarden::paldefender_gh::testing::sha256_hex(bytes) } })
        , archive(std::move(bytes))
    {
        *github.route = [this](std::string const&, std::string const& path) {
            // The size is read when the request arrives, so the release always describes the
            // archive as it is then. Every path that does not end in "/latest" is answered with
            // the archive itself.
            if (path.ends_with("/latest"))
                return ward::testing::http_ok(release_json("v3", "PalDefender.zip", archive.size()));
            return ward::testing::http_ok(archive);
        };
    }
};

TEST(PaldefenderCommands, install_latest_installs_the_pinned_archive_and_records_its_tag)
{
    std::error_code ignored;
    ward::testing::TempDir scratch;
    LatestBench bench { hostwarden::paldefender_gh::testing::zip_bytes({ { "d3d9.dll", "d" }, { "PalDefender.dll", "p" } }, scratch / "a.zip") };
    EXPECT_EQ(bench.value("paldefender_install_latest", bench.id_arg()), nlohmann::json::parse(R"({"installed":["d3d9.dll","PalDefender.dll"],"replaced":[]})"));
    EXPECT_EQ(read_text(bench.win64() / "PalDefender.dll"), "p");
    EXPECT_EQ(bench.app->settings_store.load()->instances.at(bench.id.text()).paldefender_tag, "v3");
    // is_empty with an error code returns false for a folder that does not exist, so this demands
    // that the incoming folder was created and then emptied.
    EXPECT_TRUE(fs::is_empty(bench.data / "paldefender" / "incoming", ignored));

    // A settings file from a newer build cannot take the tag: the install still answers, with a warning.
    write_text(bench.data / "app.json", R"({"schema_version":99})");
    // Capturing starts after the first install, so the warning can only come from the second one.
    // Failing to record the tag must not turn an install whose files are in place into a failure.
    ward::rt::log::Capture log;
    EXPECT_TRUE(bench.value("paldefender_install_latest", bench.id_arg()).is_object());
    EXPECT_TRUE(log.mentions("could not record the installed PalDefender tag"));
    EXPECT_FALSE(bench.app->paldefender_busy->is_marked(bench.id));
}

TEST(PaldefenderCommands, install_latest_with_a_changed_archive_installs_nothing_and_keeps_incoming_empty)
{
    std::error_code ignored;
    ward::testing::TempDir scratch;
    LatestBench bench { hostwarden::paldefender_gh::testing::zip_bytes({ { "d3d9.dll", "d" }, { "PalDefender.dll", "p" } }, scratch / "a.zip") };
    // Flipping one bit keeps the length, so the size in the release still matches and the hash is
    // what gives the change away.
    bench.archive.back() ^= 0x01;
    EXPECT_EQ(bench.failure("paldefender_install_latest", bench.id_arg()),
              "paldefender_install_latest failed: PalDefender release v3 failed its Hostwarden SHA-256 check; refusing to install untrusted native code");
    EXPECT_FALSE(fs::exists(bench.win64()));
    EXPECT_TRUE(fs::is_empty(bench.data / "paldefender" / "incoming", ignored));
    // The tag is recorded only after an install succeeds; here the instance must not even have
    // gained a settings entry.
    EXPECT_FALSE(bench.app->settings_store.load()->instances.contains(bench.id.text()));
}

TEST(PaldefenderCommands, install_from_zip_is_silent_in_the_owned_folder_and_asks_elsewhere)
{
    // No pins are given, so these installs rest on the owned folder or on the prompt, not on a
    // known hash.
    PluginBench bench;
    ward::testing::TempDir scratch;
    auto const archive = hostwarden::paldefender_gh::testing::zip_bytes({ { "d3d9.dll", "d" }, { "PalDefender.dll", "p" } }, scratch / "a.zip");
    auto install_from = [&](fs::path const& path) { return bench.call("paldefender_install_from_zip", { { "id", bench.id.text() }, { "zipPath", path.string() } }); };

    auto const outside = bench.installs / "PalDefender_Windows.zip";
    write_text(outside, archive);
    auto cancelled = install_from(outside);
    ASSERT_FALSE(cancelled.ok);
    EXPECT_NE(cancelled.json.find("and was not confirmed; confirm the prompt, or move the archive into that folder"), std::string::npos) << cancelled.json;
    // The prompt receives the canonical path, so the user is asked about the real location even
    // when a link was passed in.
    EXPECT_EQ(bench.prompted, std::vector { fs::canonical(outside) });
    EXPECT_FALSE(fs::exists(bench.win64()));

    // A missing file gets the same "not confirmed" failure as a declined prompt, but nobody is
    // asked.
    auto missing = install_from(bench.installs / "missing.zip");
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("was not confirmed"), std::string::npos) << missing.json;
    EXPECT_EQ(bench.prompts(), 1u) << "no prompt for a file that is not there";

    write_text(bench.owned() / "PalDefender_Windows.zip", archive);
    EXPECT_TRUE(install_from(bench.owned() / "PalDefender_Windows.zip").ok);
    EXPECT_EQ(bench.prompts(), 1u) << "the owned folder installs silently";
    EXPECT_EQ(read_text(bench.win64() / "d3d9.dll"), "d");

    // The count goes from 1 to 2: the outside archive asks again, and this time the answer is yes.
    // The install also runs over the files left by the previous one.
    bench.confirm = true;
    auto confirmed = install_from(outside);
    EXPECT_TRUE(confirmed.ok) << confirmed.json;
    EXPECT_EQ(bench.prompts(), 2u);
}

} // namespace paldefender_bodies_test

/*
 * Runs import_instance on a throwaway server folder and checks the result in the returned spec and
 * report, in the settings file on disk and in the stored profile. A test lays out the folder, adds
 * neighbouring instances and queues answers on the bench's steam and process fakes before it
 * imports, because the import consumes those answers as it runs. Successful imports pin which
 * values are adopted, forced or reallocated. Refused and failed ones must leave no registered
 * instance and no profile.
 */
#include "manager/creation_bench.h"

#include <gtest/gtest.h>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/import_instance.h>
#include <ward/rt/log.h>

namespace ward::instance::import_tests {
namespace {

namespace fs = std::filesystem;
using testing::CreationBench;
using testing::first_ports;

// The import reads this text when the folder has no settings file. Its ports 8211 and 8212 are the
// ones the "alpha" neighbour holds, and REST is off, so a seeded import has to change both.
constexpr std::string_view shipped_defaults = "[/Script/Pal.PalGameWorldSettings]\n"
                                              "OptionSettings=(Difficulty=None,ServerName=\"Default Palworld Server\",AdminPassword=\"\","
                                              "PublicPort=8211,QueryPort=27015,RESTAPIEnabled=False,RESTAPIPort=8212,ServerPlayerMaxNum=32)\n";

/// An installed server folder, as SteamCMD leaves it, without its settings file until a test writes one.
struct ImportFixture {
    CreationBench bench;
    // Must stay below bench, because members are initialised in declaration order and this path is
    // built from bench.root.
    fs::path install { bench.root.path / "palworld" };

    // PalServer.sh is what makes the folder pass as an install; a folder without it is refused.
    // The defaults file is needed as long as no settings file exists.
    ImportFixture()
    {
        ward::testing::write_text(install / "PalServer.sh", "#!/bin/sh\n");
        ward::testing::write_text(install / "DefaultPalWorldSettings.ini", shipped_defaults);
    }
    // Takes the bare comma-separated options and adds the section header and the surrounding
    // brackets itself.
    void write_settings(std::string_view options)
    {
        ward::testing::write_text(core::settings_ini_path(install), fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=({})\n", options));
    }
    // Goes through the bench's manager, so instances added to the bench beforehand count as
    // neighbours when ports are chosen.
    core::CoreErrorOr<ImportedInstance> import(ImportRequest request) { return bench.run(import_instance(bench.manager, std::move(request))); }
    // With only a path given, the name comes from ServerName in an existing settings file, or from
    // the folder's name when the settings are seeded.
    core::CoreErrorOr<ImportedInstance> import() { return import(ImportRequest { .path = install }); }
    // An ASSERT macro can't be used in a function that returns a value. A parse failure is
    // therefore recorded with EXPECT and an empty document returned, which spares the caller from
    // dereferencing an error.
    core::ini::IniDoc settings_on_disk()
    {
        auto doc = core::load_settings_ini(core::settings_ini_path(install));
        EXPECT_TRUE(doc) << doc.error().text();
        return doc ? std::move(*doc) : core::ini::IniDoc {};
    }
    // Returns an empty list both when the instances folder was never created and when it holds no
    // .json file, so it suits refusals as well as rollbacks.
    std::vector<std::string> profiles()
    {
        auto const folder = core::instances_dir(bench.data.path);
        std::vector<std::string> names;
        if (fs::exists(folder))
            for (auto const& name : ward::testing::names_in(folder))
                if (name.ends_with(".json"))
                    names.push_back(name);
        return names;
    }
};

TEST(ImportInstance, an_install_without_settings_is_seeded_from_the_shipped_defaults)
{
    // Declared before the fixture so that it is already capturing when the import logs, and is
    // destroyed after the fixture.
    rt::log::Capture capture;
    ImportFixture fixture;
    fixture.bench.add_existing("alpha", first_ports);
    auto imported = fixture.import();
    ASSERT_TRUE(imported) << imported.error().text();
    auto const& [spec, report] = *imported;

    EXPECT_EQ(spec.name, "palworld") << "the shipped ServerName is not the operator's choice";
    EXPECT_EQ(spec.slug, "palworld");
    EXPECT_EQ(spec.install_dir, fixture.install);
    // alpha holds 8211 and 8212, so the game port moves to 8213. That number is then taken as
    // well, which pushes REST from 8212 to 8214.
    EXPECT_EQ(spec.ports, (core::PortAssignment { .game = 8213, .query = 27016, .rest = 8214 }));
    EXPECT_EQ(spec.max_players, 32);
    EXPECT_EQ(spec.admin_password.size(), 24u);
    // Values seeded from the shipped defaults don't count as adopted; only an existing settings
    // file can raise this number.
    EXPECT_EQ(report.adopted_settings, 0u);
    // The vector comparison also fixes the order in which the keys are reported.
    EXPECT_EQ(report.forced_keys, (std::vector<std::string> { "RESTAPIEnabled", "RESTAPIPort", "PublicPort", "AdminPassword" }));
    EXPECT_EQ(report.buildid, std::nullopt);
    // The ports moved from the defaults' 8211 and 8212, yet no collision warning is expected:
    // there was no existing settings file whose choice was overridden.
    EXPECT_EQ(report.warnings,
        (std::vector<std::string> {
            fmt::format("no PalWorldSettings.ini found at {}; imported as a fresh install with default settings", core::settings_ini_path(fixture.install).string()),
            "no Steam app manifest found for this install; unknown buildid — updates will reinstall",
        }));

    auto written = fixture.settings_on_disk();
    EXPECT_EQ(core::ini::ini_get_bool(written, "RESTAPIEnabled"), true);
    EXPECT_EQ(core::ini::ini_get_int(written, "RESTAPIPort"), 8214);
    EXPECT_EQ(core::ini::ini_get_int(written, "PublicPort"), 8213);
    // The spec holds query port 27016 while the file keeps the default 27015, so the two differ on
    // purpose after an import.
    EXPECT_EQ(core::ini::ini_get_int(written, "QueryPort"), 27015) << "the query port is never written";
    // EXPECT_EQ would print both operands on a mismatch; comparing inside EXPECT_TRUE keeps the
    // password out of the test output.
    EXPECT_TRUE(core::ini::ini_get_str(written, "AdminPassword") == spec.admin_password) << "the settings file carries the new password";

    // Parsed again from disk, so this proves what was persisted and not just what the import
    // returned.
    auto stored = core::parse_stored_profile(core::profile_path(fixture.bench.data.path, spec.id));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(stored->profile.spec == spec);
    EXPECT_EQ(fixture.bench.manager->instance_state(spec.id).value().kind(), StateKind::Stopped);
    EXPECT_TRUE(capture.mentions("instance imported"));
    EXPECT_FALSE(capture.mentions(spec.admin_password)) << "the admin password reached a log line";
}

TEST(ImportInstance, settings_that_already_hold_the_chosen_values_are_adopted_unchanged)
{
    ImportFixture fixture;
    // With no neighbour on the bench, 8211 and 8212 are free. REST is on and a password is set,
    // which leaves the import nothing to force.
    fixture.write_settings(R"(ServerName="Tundra Nights",ServerPlayerMaxNum=20,AdminPassword="keepme",PublicPort=8211,RESTAPIEnabled=True,RESTAPIPort=8212)");
    auto const before = ward::testing::read_text(core::settings_ini_path(fixture.install));
    fixture.bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 16512345 });

    auto imported = fixture.import();
    ASSERT_TRUE(imported) << imported.error().text();
    auto const& [spec, report] = *imported;
    EXPECT_EQ(spec.name, "Tundra Nights");
    EXPECT_EQ(spec.slug, "tundra-nights");
    EXPECT_EQ(spec.max_players, 20);
    EXPECT_TRUE(spec.admin_password == "keepme") << "the file's admin password is kept";
    EXPECT_EQ(spec.ports, first_ports);
    EXPECT_TRUE(report.forced_keys.empty());
    // One for each of the six options written above.
    EXPECT_EQ(report.adopted_settings, 6u);
    EXPECT_EQ(report.buildid, 16512345u);
    EXPECT_TRUE(report.warnings.empty());
    // Compares the whole text, so reordered keys or changed formatting would fail too, not just
    // changed values.
    EXPECT_EQ(ward::testing::read_text(core::settings_ini_path(fixture.install)), before);
}

TEST(ImportInstance, ports_taken_by_another_instance_are_reallocated_with_a_warning)
{
    ImportFixture fixture;
    fixture.bench.add_existing("alpha", first_ports);
    // REST is already on and a password is present, so of the four keys a seeded import forces,
    // just the two ports remain.
    fixture.write_settings(R"(AdminPassword="keepme",PublicPort=8211,RESTAPIEnabled=True,RESTAPIPort=8212)");
    // An unreadable buildid must not fail the import; it ends up as the last warning, with the
    // steam error quoted in it.
    fixture.bench.steam->answers.installed_buildid.push(core::fail(core::CoreError::steam("the manifest is truncated")));

    auto imported = fixture.import(ImportRequest { .path = fixture.install, .name = "Chosen Name", .public_lobby = true });
    ASSERT_TRUE(imported) << imported.error().text();
    auto const& [spec, report] = *imported;
    EXPECT_EQ(spec.name, "Chosen Name");
    EXPECT_TRUE(spec.public_lobby);
    EXPECT_EQ(spec.ports, (core::PortAssignment { .game = 8213, .query = 27016, .rest = 8214 }));
    EXPECT_EQ(report.forced_keys, (std::vector<std::string> { "RESTAPIPort", "PublicPort" }));
    // The query port also moves, to 27016, but without a warning, as the file names no QueryPort
    // that could collide.
    EXPECT_EQ(report.warnings,
        (std::vector<std::string> {
            "game port 8211 collides with another managed instance; reallocated to 8213",
            "REST port 8212 collides with another managed instance; reallocated to 8214",
            "installed buildid could not be read (steam error: the manifest is truncated); unknown buildid — updates will reinstall",
        }));
    EXPECT_EQ(core::ini::ini_get_int(fixture.settings_on_disk(), "PublicPort"), 8213);
}

TEST(ImportInstance, a_failed_settings_write_removes_the_profile_it_had_written)
{
    ImportFixture fixture;
    // A duplicate key parses (the last one counts) but is refused by the writer, after the profile is stored.
    fixture.write_settings(R"(Difficulty=None,Difficulty=Hard,AdminPassword="keepme",RESTAPIEnabled=True)");
    auto imported = fixture.import();
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().message().find("Difficulty") != std::string::npos) << imported.error().text();
    EXPECT_EQ(fixture.bench.registered(), 0u);
    EXPECT_TRUE(fixture.profiles().empty()) << "the half-written profile is gone";
    // The buildid lookup goes through the steam fake and comes after the settings write, so an
    // empty call list shows the import stopped there.
    EXPECT_FALSE(fixture.bench.steam->calls().size() > 0) << "nothing after the failed write ran";
}

TEST(ImportInstance, refusals_change_nothing)
{
    ImportFixture fixture;
    ward::testing::TempDir empty { "import-empty" };
    // prepare may be empty when the path alone causes the refusal. expected is matched as a prefix
    // of the error message.
    struct Case {
        std::string_view what;
        fs::path path;
        std::function<void()> prepare;
        std::string expected;
    };
    // The cases share one fixture and run in order. "no defaults" deletes a file that is not put
    // back, so a case that needs the defaults must come before it. Its expected text stops at the
    // bracket, leaving the reason that follows unpinned.
    std::vector<Case> cases {
        { "relative", "servers/palworld", {},
            "The install folder needs to be a full path on an existing drive. \"servers/palworld\" is a relative path, so there is no way to tell which "
            "drive the server would end up on." },
        { "missing", fixture.install / "missing", {}, fmt::format("import path {} does not exist or is not a directory", (fixture.install / "missing").string()) },
        { "not a server", empty.path, {}, fmt::format("PalServer.sh not found in {} — this does not look like a PalServer install", empty.path.string()) },
        { "running", fixture.install, [&] { fixture.bench.processes->find_answers.push(std::optional<std::uint32_t> { 4242 }); },
            fmt::format("import refused: PalServer process 4242 is already running from {}. Stop it before importing this install; nothing was changed.",
                fixture.install.string()) },
        { "unprovable", fixture.install, [&] { fixture.bench.processes->find_answers.push(core::fail(core::CoreError::proc("the process list could not be read"))); },
            fmt::format("import refused: Hostwarden could not prove {} is idle (process error: the process list could not be read). Nothing was changed.",
                fixture.install.string()) },
        { "no defaults", fixture.install, [&] { fs::remove(fixture.install / "DefaultPalWorldSettings.ini"); },
            fmt::format("cannot seed settings from {} (", (fixture.install / "DefaultPalWorldSettings.ini").string()) },
    };
    // prepare runs right before its own import, so a queued process answer is there for that case
    // and not for an earlier one.
    for (auto const& c : cases) {
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.prepare)
            c.prepare();
        auto imported = fixture.import(ImportRequest { .path = c.path });
        ASSERT_FALSE(imported) << c.what;
        EXPECT_EQ(imported.error().kind(), core::CoreErrorKind::InvalidSpec) << c.what;
        EXPECT_TRUE(imported.error().message().starts_with(c.expected)) << c.what << ": " << imported.error().text();
    }
    EXPECT_EQ(fixture.bench.registered(), 0u);
    EXPECT_TRUE(fixture.profiles().empty());
    // The folder had no settings file to begin with, so one existing now would mean a refused
    // import had already seeded it.
    EXPECT_FALSE(fs::exists(core::settings_ini_path(fixture.install)));
}

TEST(ImportInstance, a_folder_already_managed_is_refused_by_its_instance)
{
    ImportFixture fixture;
    auto first = fixture.import();
    ASSERT_TRUE(first) << first.error().text();
    // The trailing slash makes the path differ as text from the stored install folder, yet it must
    // be recognised as the same one. The error repeats the path as it was given, slash included.
    auto again = fixture.import(ImportRequest { .path = fixture.install.string() + "/" });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), fmt::format("{}/ is already managed as instance palworld ({})", fixture.install.string(), first->spec.id.text()));
    EXPECT_EQ(fixture.bench.registered(), 1u);
}

} // namespace
} // namespace ward::instance::import_tests

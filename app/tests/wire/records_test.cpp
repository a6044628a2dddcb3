/*
 * Writes sample records with their own writer functions and compares the JSON with golden
 * fixtures, and checks the two helpers that decide on updates and read setting changes. Group
 * gathers named samples into one object, so a single fixture covers a family of records. Where one
 * detail of the written form matters by itself, a search of the text follows the fixture
 * comparison. The reader is tested in the other direction, from parsed JSON to typed changes or an
 * exact failure text.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/backup_plugin_records.h>
#include <hostwarden/wire/migration_records.h>
#include <hostwarden/wire/server_settings_records.h>
#include <limits>

namespace records_test {

using namespace hostwarden::types;
using hostwarden::wire::JsonWriter;
using hostwarden::wire::testing::expect_golden;

// A group fixture: one object whose members name the samples, each holding the record's exact written form.
class Group {
public:
    // The object is opened here and closed in take, so add has nothing to do but write a key and
    // its value.
    Group() { m_out.begin_object(); }
    // Write is a template parameter so that plain writer functions and capturing lambdas both fit.
    // The writer is called straight after the key and must put out exactly one value, or the
    // object is no longer well formed. Returning the group lets the calls be chained.
    template<typename Write, typename Record>
    Group& add(std::string_view name, Write write, Record const& record)
    {
        m_out.key(name);
        write(m_out, record);
        return *this;
    }
    // Closes the object and hands over the text, so it comes last and once for a group. The string
    // is returned by value and outlives the temporary group that the tests build it in.
    std::string take() { return m_out.end_object().take(); }

private:
    JsonWriter m_out;
};

// A measured value that is not a number, as opposed to an optional that is absent. The
// MetricPointDto_gaps sample mixes the two in one record.
double const nan = std::numeric_limits<double>::quiet_NaN();

TEST(AppRecords, the_application_records_match_their_fixture)
{
    // Just the webhook is set. The other settings go to the writer with their defaults, so a
    // changed default can show up as a fixture mismatch.
    hostwarden::types::AppSettingsDto settings;
    settings.discord_webhook_url = "https://discord.example/webhook";
    // The records are filled by position, not by field name. A field added in the middle of a
    // record shifts the values after it, and neighbouring optionals of one type would still
    // compile when swapped. Samples with a suffix repeat a record with its optionals empty or in
    // another state, so that both forms are held by the fixture.
    auto text = Group {}
                    .add("UpnpStatusDto", write_upnp_status, UpnpStatusDto { true, 1700003600000.0, 3599000.0, std::nullopt })
                    .add("UpnpStatusDto_no_lease", write_upnp_status, UpnpStatusDto { false, std::nullopt, std::nullopt, std::nullopt })
                    .add("UpnpStatusDto_unmap_pending", write_upnp_status,
                         UpnpStatusDto { false, 1700003600000.0, 3599000.0, hostwarden::types::UpnpPending::UnmapUnreached })
                    .add("FirewallStatusDto_allowed", write_firewall_status, FirewallStatusDto { FirewallStatus::Allowed, std::nullopt })
                    .add("FirewallStatusDto_restricted", write_firewall_status,
                         FirewallStatusDto { FirewallStatus::Restricted, "allowed from 192.168.77.0/24 only" })
                    .add("PortListenCheckDto", write_port_listen_check, PortListenCheckDto { true, false, true })
                    .add("MetricPointDto", write_metric_point, MetricPointDto { 1700000000000.0, 4096.25, 12.5, 3u, 59.9, 16.7 })
                    .add("MetricPointDto_gaps", write_metric_point, MetricPointDto { 1700000000000.0, std::nullopt, nan, std::nullopt, 60.0, nan })
                    .add("PlayerRow", write_player_row, PlayerRow { "Alice", "76561198000000000", "a1b2c3d4", 12u, 31.9 })
                    .add("PlayerRow_crossplay", write_player_row, PlayerRow { "Bob", "", "e5f6", std::nullopt, std::nullopt })
                    .add("BanRow", write_ban_row, BanRow { "76561198000000001", "Mallory", "griefing", 1700000000000.0 })
                    .add("AppSettingsDto", write_app_settings, settings)
                    .add("NotifyPrefsDto", write_notify_prefs, hostwarden::notify::NotifyPrefsDto { std::nullopt, true, false, true, false })
                    .take();
    expect_golden("app_records.json", text);
}

TEST(AppRecords, the_update_records_match_their_fixture)
{
    using namespace hostwarden::updater;
    // Two unions are covered here. An AppUpdateInstallState holds one of the install alternatives,
    // and an UpdateInstallStatusDto holds a status alternative, of which Live carries an install
    // state inside it. The nested sample therefore goes through both layers.
    auto text = Group {}
                    .add("UpdateCheckDto", write_update_check, UpdateCheckDto { "0.4.1", "0.5.0", "Fixes." })
                    .add("UpdateCheckDto_current", write_update_check, UpdateCheckDto { "0.5.0", std::nullopt, std::nullopt })
                    .add("AppUpdateInstallState_checking", write_install_state, AppUpdateInstallState { install::Checking {} })
                    .add("AppUpdateInstallState_downloading", write_install_state, AppUpdateInstallState { install::Downloading { 1048576.0, std::nullopt } })
                    .add("AppUpdateInstallState_ready", write_install_state, AppUpdateInstallState { install::ReadyToRestart {} })
                    .add("AppUpdateInstallState_failed", write_install_state, AppUpdateInstallState { install::Failed { "The signature did not verify." } })
                    .add("UpdateInstallStatusDto_live", write_install_status,
                        UpdateInstallStatusDto { status::Live { install::Downloading { 10.0, 20.0 } } })
                    .add("UpdateInstallStatusDto_interrupted", write_install_status, UpdateInstallStatusDto { status::Interrupted { "The install did not finish." } })
                    .add("UpdateInstallStatusDto_updated", write_install_status, UpdateInstallStatusDto { status::Updated { "0.5.0" } })
                    .add("UpdateInstallStatusDto_idle", write_install_status, UpdateInstallStatusDto { status::Idle {} })
                    .take();
    expect_golden("update_records.json", text);
    // The two unions name their tag differently, phase for an install state and kind for a status.
    // The closing brace in each search also proves that an alternative without data writes its tag
    // and nothing more.
    EXPECT_NE(text.find(R"({"phase":"readyToRestart"})"), std::string::npos);
    EXPECT_NE(text.find(R"({"kind":"idle"})"), std::string::npos);
}

TEST(ServerFileRecords, the_settings_records_match_their_fixture)
{
    // The three catalog rows differ in their optional parts: one lists choices, one has neither
    // range nor choices, and one has a range that is open at the top.
    auto text = Group {}
                    .add("CatalogEntryRow", write_catalog_entry,
                        CatalogEntryRow { "Difficulty", SettingValueType::String, "None", "Difficulty", "How hard the world is.", std::nullopt,
                            std::vector<std::string> { "None", "Normal", "Difficult" }, true, 24370498.0 })
                    .add("CatalogEntryRow_bare", write_catalog_entry,
                        CatalogEntryRow { "ServerName", SettingValueType::String, "\"\"", "Other", "", std::nullopt, std::nullopt, false, 0.0 })
                    .add("CatalogEntryRow_range", write_catalog_entry,
                        CatalogEntryRow { "ExpRate", SettingValueType::Float, "1.000000", "Rates", "", SettingRange { 0.0, std::nullopt }, std::nullopt, true, 1.0 })
                    .add("SettingsView", write_settings_view,
                        SettingsView { { { "AdminPassword", "<redacted>", true }, { "ExpRate", "2.500000", true }, { "Modded", "True", false } }, true })
                    .add("SaveResult", write_save_result, SaveResult { { "ExpRate must be a number.", "Launch flags were kept." }, { "ExpRate", "" }, false, false })
                    .take();
    expect_golden("server_settings_records.json", text);
    // An open end is written as null and not left out, so a reader finds both min and max in a
    // range.
    EXPECT_NE(text.find(R"("range":{"min":0.0,"max":null})"), std::string::npos);
    // The build id travels as a double, so even this whole number is expected with its fraction.
    EXPECT_NE(text.find(R"("since_buildid":24370498.0)"), std::string::npos);
}

TEST(ServerFileRecords, the_migration_and_backup_and_plugin_records_match_their_fixtures)
{
    // Kept in a variable of its own to keep the discovery sample readable. The second save beside
    // it has no world name, so the list shows both forms.
    CoopSaveDto save { "/home/op/SaveGames/1/ABCD", "ABCD", "Our world", 1700000000000.0, 52428800.0 };
    // The first discovery stops early with a reason and two saves in hand. The second has no stop
    // reason and an empty list, though three candidates had been counted.
    auto migration = Group {}
                         .add("CoopSaveDiscoveryDto", write_coop_save_discovery,
                             CoopSaveDiscoveryDto { { save, CoopSaveDto { "/x", "EF01", std::nullopt, 0.0, 1.0 } },
                                 CoopSaveDiscoveryStopReasonDto::CandidateBudget, 128, 274877906944.0 })
                         .add("CoopSaveDiscoveryDto_complete", write_coop_save_discovery, CoopSaveDiscoveryDto { {}, std::nullopt, 3, 0.0 })
                         .add("MigrationPlanDto", write_migration_plan,
                             MigrationPlanDto { "/home/op/SaveGames/1/ABCD", "/srv/pal/Pal/Saved/SaveGames/0/ABCD", "ABCD", true, false, 42, 52428800.0,
                                 { "Copy 42 files.", "Warn about the host's player save." } })
                         .add("MigrationReportDto", write_migration_report,
                             MigrationReportDto { 42, "ABCD", true, "Repair the host's Pals.", true, std::nullopt, true })
                         .take();
    expect_golden("migration_records.json", migration);

    // The plug-in's status as written for a server that can load it, or not.
    auto const status_on = [](bool loads) {
        // The status writer takes a third argument, but Group::add calls its writer with two. This
        // closure supplies the missing one, and it captures loads by value because the outer call
        // has returned by the time add runs it.
        return [loads](JsonWriter& out, PalDefenderStatusDto const& status) { write_paldefender_status(out, status, loads); };
    };
    auto plugin = Group {}
                      .add("BackupInfoDto", write_backup_info,
                          BackupInfoDto { "/b/main-1.tar.zst", "main", "ABCD", std::nullopt, 1700000000000.0, 12, 1048576.0, 524288.0 })
                      .add("RestoreReportDto", write_restore_report, RestoreReportDto { 12, "ABCD", "/b/pre-restore", std::nullopt })
                      .add("PalDefenderReleaseDto", write_paldefender_release, PalDefenderReleaseDto { "v1.8.3", true })
                      .add("PalDefenderStatusDto_not_installed", status_on(false), PalDefenderStatusDto { paldefender::NotInstalled {} })
                      .add("PalDefenderStatusDto_installed", status_on(true), PalDefenderStatusDto { paldefender::Installed { false } })
                      .add("PalDefenderStatusDto_partial", status_on(true), PalDefenderStatusDto { paldefender::Partial { { "d3d9.dll" } } })
                      .add("PalDefenderUpdateDto", write_paldefender_update, PalDefenderUpdateDto { true, std::nullopt, "v1.8.3", false })
                      .add("PalDefenderInstallReportDto", write_paldefender_install_report, PalDefenderInstallReportDto { { "d3d9.dll", "PalDefender.dll" }, {} })
                      .add("PalDefenderUninstallReportDto", write_paldefender_uninstall_report,
                          PalDefenderUninstallReportDto { { "d3d9.dll" }, { "Config.json" }, true })
                      .take();
    expect_golden("backup_plugin_records.json", plugin);
}

TEST(ServerFileRecords, an_update_is_available_only_when_both_tags_are_known_and_differ)
{
    // An unknown tag on either side counts as no update, and so do equal tags. Two known tags that
    // differ count as one.
    EXPECT_FALSE(update_available(std::nullopt, "v2"));
    EXPECT_FALSE(update_available("v1", std::nullopt));
    EXPECT_FALSE(update_available("v2", "v2"));
    EXPECT_TRUE(update_available("v1", "v2"));
}

TEST(ServerFileRecords, setting_changes_read_from_objects_or_pairs_and_refuse_non_strings)
{
    // One change comes as an object and the other as a key and value pair. The extra member note
    // is ignored even though it holds a number, so the rule that values must be strings applies to
    // key and value alone.
    auto read = read_setting_changes(nlohmann::json::parse(R"([{"key":"ExpRate","value":"2.0","note":1},["Difficulty","Normal"]])"));
    // ASSERT ends the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(read) << read.error();
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(*read, (std::vector<SettingChange> { { "ExpRate", "2.0" }, { "Difficulty", "Normal" } }));
    struct Case {
        char const* json;
        char const* failure;
    };
    // A number is refused and not turned into text. Pairs of the wrong length have two different
    // messages: one element reports the two that were expected, while three report too many. The
    // last case is a valid change on its own, refused because the outer value must be an array.
    Case const cases[] = {
        { R"([{"key":"ExpRate","value":2}])", "invalid type: integer `2`, expected a string" },
        { R"([{"value":"x"}])", "missing field `key`" },
        { R"([{"key":"x"}])", "missing field `value`" },
        { R"([["x"]])", "invalid length 1, expected struct SettingChange with 2 elements" },
        { R"([["x","y","z"]])", "invalid length 3, expected fewer elements in array" },
        { R"([true])", "invalid type: boolean `true`, expected struct SettingChange" },
        { R"({"key":"x","value":"y"})", "invalid type: map, expected a sequence" },
    };
    // Comparing with a whole unexpected value makes a successful read fail as well as a different
    // message. The JSON source is printed to tell the cases apart.
    for (auto const& c : cases)
        EXPECT_EQ(read_setting_changes(nlohmann::json::parse(c.json)), std::unexpected(std::string { c.failure })) << c.json;
}

} // namespace records_test

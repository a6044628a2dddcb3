// The settings editor through the dispatcher: the catalog, the live file as the page sees it, and the save with
// its checks, reconcile step, writes and rollback.

#include "commands/instance_bench.h"

#include <hostwarden/error/cmd_err.h>
#include <map>
#include <tuple>
#include <ward/core/catalog/catalog.h>
#include <ward/core/ini/doc.h>
#include <sys/stat.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/reconcile_spec.h>
#include <ward/testing/files.h>

namespace hostwarden::commands::testing {
namespace {

namespace fs = std::filesystem;
using ward::instance::InstanceState;
using ward::instance::StopPhase;
using ward::instance::UpdatePhase;

constexpr std::string_view base_options = R"(ServerName="alpha",ServerPlayerMaxNum=16,PublicPort=8221,RESTAPIEnabled=True,RESTAPIPort=8222,AdminPassword="s3cret")";

std::string settings_file(std::string_view options) { return fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=({})\n", options); }

nlohmann::json changes(std::vector<std::pair<std::string, std::string>> const& list)
{
    auto out = nlohmann::json::array();
    for (auto const& [key, value] : list)
        out.push_back({ { "key", key }, { "value", value } });
    return out;
}

/// One instance, "alpha" (ports 8221, 27025, 8222; admin password "s3cret"), played by a puppet so that a test
/// sets its state; a second, "beta", whose ports it may try to claim.
struct SettingsBench : InstanceBench {
    ward::core::InstanceSpec alpha = spec(1, "alpha");
    ward::core::InstanceSpec beta = spec(2, "beta");
    ward::instance::testing::HandleParts parts = add_puppet(alpha, InstanceState::stopped());
    ward::instance::testing::HandleParts beta_parts = add_puppet(beta, InstanceState::stopped());

    SettingsBench() { ward::core::save_profile(data.path, alpha).value(); }

    fs::path ini() const { return ward::core::settings_ini_path(alpha.install_dir); }
    void write_options(std::string_view options) const { ward::testing::write_text(ini(), settings_file(options)); }
    std::string file() const { return ward::testing::read_text(ini()); }
    void set_state(InstanceState state) { parts.states.set(std::move(state)); }

    nlohmann::json save(nlohmann::json list)
    {
        auto answer = call("settings_save", { { "id", alpha.id.text() }, { "changes", std::move(list) } });
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json {};
    }
    std::string save_failure(nlohmann::json list) { return failure("settings_save", { { "id", alpha.id.text() }, { "changes", std::move(list) } }); }

    std::vector<std::string> log_texts(ward::instance::EventReceiver& events)
    {
        std::vector<std::string> texts;
        while (auto item = events.try_recv())
            if (auto const* event = std::get_if<ward::instance::ManagerEvent>(&*item))
                if (auto const* log = std::get_if<ward::instance::event::Log>(&event->kind))
                    texts.push_back(log->message);
        return texts;
    }
};

TEST(SettingsCatalogCommand, answers_every_entry_in_order_with_its_exact_form)
{
    SettingsBench bench;
    auto answer = bench.call("settings_catalog");
    ASSERT_TRUE(answer.ok) << answer.json;
    auto const rows = nlohmann::json::parse(answer.json);
    ASSERT_EQ(rows.size(), 119u);
    auto row_text = [&](std::string_view key) {
        auto const marker = fmt::format(R"({{"key":"{}",)", key);
        auto const begin = answer.json.find(marker);
        EXPECT_NE(begin, std::string::npos) << key;
        return answer.json.substr(begin, answer.json.find('}', answer.json.find("\"verified\"", begin)) - begin + 1);
    };
    EXPECT_EQ(row_text("Difficulty"),
              R"({"key":"Difficulty","value_type":"string","default":"None","category":"Difficulty","help":"Overall difficulty preset for the world; )"
              R"(the shipped default is None and the other choices are unverified against this build.","range":null,"choices":["None","Casual",)"
              R"("Normal","Hard"],"verified":true,"since_buildid":24370498.0})");
    EXPECT_EQ(row_text("ServerPlayerMaxNum"),
              R"({"key":"ServerPlayerMaxNum","value_type":"int","default":"32","category":"ServerApi","help":"Maximum number of players connected )"
              R"(to the server at once.","range":{"min":1.0,"max":32.0},"choices":null,"verified":true,"since_buildid":24370498.0})");
    EXPECT_EQ(row_text("ExpRate"),
              R"({"key":"ExpRate","value_type":"float","default":"1.000000","category":"Rates","help":"Multiplier for the experience players and )"
              R"(Pals earn.","range":{"min":0.0,"max":null},"choices":null,"verified":true,"since_buildid":24370498.0})");
    EXPECT_EQ(row_text("CrossplayPlatforms"),
              R"x({"key":"CrossplayPlatforms","value_type":"tuple","default":"(Steam,Xbox,PS5,Mac)","category":"Crossplay","help":"The platforms )x"
              R"x(whose players may join, as a parenthesised list.","range":null,"choices":null,"verified":true,"since_buildid":24370498.0})x");
}

TEST(SettingsGetCommand, reports_raw_values_with_the_admin_password_masked)
{
    SettingsBench bench;
    struct Case {
        std::string options;
        nlohmann::json entries;
    };
    Case const cases[] = {
        { R"(AdminPassword="s3cret",ServerPassword="join",ServerName="My server",CrossplayPlatforms=(Steam,Xbox),Mine=1)",
          { { { "key", "AdminPassword" }, { "value", "<redacted>" }, { "known", true } },
            { { "key", "ServerPassword" }, { "value", "\"join\"" }, { "known", true } },
            { { "key", "ServerName" }, { "value", "\"My server\"" }, { "known", true } },
            { { "key", "CrossplayPlatforms" }, { "value", "(Steam,Xbox)" }, { "known", true } },
            { { "key", "Mine" }, { "value", "1" }, { "known", false } } } },
        { R"(adminpassword="",ExpRate=1.000000,ExpRate=2.000000)",
          { { { "key", "adminpassword" }, { "value", "<redacted>" }, { "known", false } },
            { { "key", "ExpRate" }, { "value", "2.000000" }, { "known", true } },
            { { "key", "ExpRate" }, { "value", "2.000000" }, { "known", true } } } },
        { "", nlohmann::json::array() },
    };
    for (auto const& c : cases) {
        bench.write_options(c.options);
        auto answer = bench.call("settings_get", id_args(bench.alpha));
        ASSERT_TRUE(answer.ok) << answer.json;
        auto const view = nlohmann::json::parse(answer.json);
        EXPECT_EQ(view["entries"], c.entries) << c.options;
        EXPECT_EQ(view["server_running"], false);
    }
}

TEST(SettingsGetCommand, says_whether_the_server_is_up_and_fails_without_a_file)
{
    SettingsBench bench;
    EXPECT_EQ(bench.failure("settings_get", id_args(bench.alpha)).rfind("settings_get failed: io error: ", 0), 0u);

    bench.write_options(base_options);
    std::pair<InstanceState, bool> const cases[] = {
        { InstanceState::starting(), true },
        { InstanceState::running(), true },
        { InstanceState::stopping(StopPhase::Saving), true },
        { InstanceState::updating(UpdatePhase::SteamCmd), false },
        { InstanceState::crashed(1), false },
        { InstanceState::crash_loop(), false },
        { InstanceState::broken("gone"), false },
        { InstanceState::stopped(), false },
    };
    for (auto const& [state, running] : cases) {
        bench.set_state(state);
        auto answer = bench.call("settings_get", id_args(bench.alpha));
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(nlohmann::json::parse(answer.json)["server_running"], running) << state.text();
    }
    EXPECT_EQ(bench.failure("settings_get", { { "id", "0190a6b2-7c3e-7d4f-8a1b-000000000099" } }), "settings_get failed: unknown instance");
}

TEST(SettingsSaveCommand, types_checks_and_writes_the_changes)
{
    SettingsBench bench;
    std::string const base { base_options };
    struct Case {
        std::string options;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string written; // The options the file holds afterwards.
        std::vector<std::string> violations;
        bool applied;
    };
    Case const cases[] = {
        { base, { { "AdminPassword", "<redacted>" }, { "adminpassword", "<redacted>" } }, base, {}, true },
        { base, { { "ExpRate", "2" }, { "DropItemMaxNum", "2" } }, base + ",ExpRate=2.000000,DropItemMaxNum=2", {}, true },
        { base, { { "Difficulty", "Hard" } }, base + R"(,Difficulty="Hard")", {}, true },
        { base, { { "Difficulty", "Extreme" } }, base, { "Difficulty: Extreme (allowed: None, Casual, Normal, Hard) is outside the allowed range (None..=None)" }, false },
        { base, { { "ServerPlayerMaxNum", "40" } }, base, { "ServerPlayerMaxNum: 40 is outside the allowed range (Some(1.0)..=Some(32.0))" }, false },
        { base, { { "ServerPlayerMaxNum", "many" } }, base, { R"(ServerPlayerMaxNum: expected a Int value, got "many")" }, false },
        { base, { { "PublicPort", "0" } }, base, { "PublicPort: 0 is outside the allowed range (Some(1.0)..=Some(65535.0))" }, false },
        // A whole number past 64 bits is named as it was sent, with the range it is outside, not as the float the file would hold.
        { base, { { "ServerPlayerMaxNum", "100000000000000000000" } }, base,
          { "ServerPlayerMaxNum: 100000000000000000000 is outside the allowed range (Some(1.0)..=Some(32.0))" }, false },
        { base, { { "DropItemMaxNum", "-100000000000000000000" } }, base,
          { "DropItemMaxNum: -100000000000000000000 is outside the range a whole-number setting can hold "
            "(-9223372036854775808..=9223372036854775807)" },
          false },
        { base, { { "DropItemMaxNum", "100000000000000000000" }, { "DropItemMaxNum", "9" } }, base + ",DropItemMaxNum=9", {}, true },
        { base, { { "Mine", "5" } }, base + ",Mine=5", { "Mine: not in the settings catalog (will still be written)" }, true },
        // A newer build's tuple setting the catalog does not know is written as the tuple it is, not as a text.
        { base + ",NewerPlatforms=(Steam,Xbox)", { { "NewerPlatforms", "(Steam,Xbox,PS5)" } }, base + ",NewerPlatforms=(Steam,Xbox,PS5)",
          { "NewerPlatforms: not in the settings catalog (will still be written)" }, true },
        // A value already out of range blocks a save that does not touch it.
        { base + ",BaseCampMaxNum=-1", { { "ExpRate", "2" } }, base + ",BaseCampMaxNum=-1",
          { "BaseCampMaxNum: -1 is outside the allowed range (Some(0.0)..=None)" }, false },
        // Only True and False read as booleans and six decimals as a float in the file; the same sent as edits pass.
        { base + ",bIsPvP=true,ExpRate=0.5", {}, base + ",bIsPvP=true,ExpRate=0.5",
          { "ExpRate: expected a Float value, got 0.5", "bIsPvP: expected a Bool value, got true" }, false },
        { base + ",bIsPvP=true,ExpRate=0.5", { { "bIsPvP", "true" }, { "ExpRate", "0.5" } }, base + ",bIsPvP=True,ExpRate=0.500000", {}, true },
        // Text settings keep texts that read as numbers or booleans, in the file and as edits.
        { base + ",ServerDescription=2024", { { "ServerPassword", "123456" }, { "Region", "true" } },
          base + R"(,ServerDescription=2024,ServerPassword="123456",Region="true")", {}, true },
        { base, { { "CrossplayPlatforms", "(Steam,Xbox)" } }, base + ",CrossplayPlatforms=(Steam,Xbox)", {}, true },
        // A backslash inside a text is the operator's; only one before the closing quote is refused.
        { base, { { "ServerDescription", R"(my \o/ server)" } }, base + R"(,ServerDescription="my \o/ server")", {}, true },
        { base, { { "CrossplayPlatforms", "Steam" } }, base, { R"(CrossplayPlatforms: expected a Tuple value, got "Steam")" }, false },
        // An empty list still rewrites the file with its repairs.
        { R"(ServerName="alpha",AdminPassword="s3cret",RESTAPIEnabled=False)", {}, R"(ServerName="alpha",AdminPassword="s3cret",RESTAPIEnabled=True)",
          { "RESTAPIEnabled was off; it was turned back on — Hostwarden announces, saves and stops the server over its REST control plane, and can manage "
            "nothing without it" },
          true },
    };
    for (auto const& c : cases) {
        bench.write_options(c.options);
        auto const result = bench.save(changes(c.changes));
        EXPECT_EQ(bench.file(), settings_file(c.written)) << c.options;
        EXPECT_EQ(result["violations"], nlohmann::json(c.violations)) << c.options;
        EXPECT_EQ(result["applied"], c.applied) << c.options;
        EXPECT_EQ(result["applies_on_restart"], false);
    }
    EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id), bench.alpha) << "no mirrored setting changed";
}

// The window places a refusal beside the field it is about by the key the answer names, never by reading the
// sentence; a repair of the launch settings is about no one field.
TEST(SettingsSaveCommand, each_violation_names_the_key_it_is_about_and_a_repair_names_none)
{
    SettingsBench bench;
    std::string const base { base_options };
    struct Case {
        std::string options;
        std::vector<std::pair<std::string, std::string>> changes;
        nlohmann::json keys;
    };
    Case const cases[] = {
        { base + ",bIsPvP=true,ExpRate=0.5", {}, { "ExpRate", "bIsPvP" } },
        { base, { { "Mine", "5" } }, { "Mine" } },
        { R"(ServerName="alpha",AdminPassword="s3cret",RESTAPIEnabled=False)", { { "Mine", "5" } }, { "Mine", "" } },
        { base, { { "ExpRate", "2" } }, nlohmann::json::array() },
    };
    for (auto const& c : cases) {
        bench.write_options(c.options);
        auto const result = bench.save(changes(c.changes));
        EXPECT_EQ(result["violation_keys"], c.keys) << c.options << " answered " << result;
        EXPECT_EQ(result["violation_keys"].size(), result["violations"].size()) << result;
    }
}

// What settings_get answers, and the catalog's defaults the editor shows for absent keys, are values settings_save
// takes back unchanged, for every key of the built-in catalog, and the file keeps what it meant.
TEST(SettingsSaveCommand, takes_back_every_value_settings_get_gives_and_every_catalog_default)
{
    SettingsBench bench;
    auto const& store = ward::core::catalog::force_settings_catalog();
    // alpha's own ports, player limit and password, so the save mirrors nothing new into its profile.
    std::map<std::string, std::string> const own {
        { "ServerName", R"("alpha")" }, { "ServerPlayerMaxNum", "16" }, { "PublicPort", "8221" },
        { "RESTAPIEnabled", "True" },   { "RESTAPIPort", "8222" },       { "AdminPassword", R"("s3cret")" },
    };
    auto const value_of = [&](ward::core::catalog::CatalogEntry const& entry) {
        auto const it = own.find(entry.key);
        return it == own.end() ? entry.default_value : it->second;
    };
    auto const meanings = [&] {
        auto doc = ward::core::load_settings_ini(bench.ini());
        EXPECT_TRUE(doc) << doc.error().text();
        std::map<std::string, std::optional<std::string>> held;
        for (auto const& entry : store.entries)
            held[entry.key] = doc ? ward::core::ini::ini_get_str(*doc, entry.key) : std::nullopt;
        return held;
    };

    // A file that holds every key: get, then save every entry exactly as it came.
    std::string options;
    for (auto const& entry : store.entries)
        options += (options.empty() ? "" : ",") + entry.key + "=" + value_of(entry);
    bench.write_options(options);
    auto const before = meanings();
    auto answer = bench.call("settings_get", id_args(bench.alpha));
    ASSERT_TRUE(answer.ok) << answer.json;
    auto const view = nlohmann::json::parse(answer.json);
    ASSERT_EQ(view["entries"].size(), store.entries.size());
    auto sent = nlohmann::json::array();
    for (auto const& entry : view["entries"])
        sent.push_back({ { "key", entry["key"] }, { "value", entry["value"] } });
    auto result = bench.save(sent);
    EXPECT_EQ(result["applied"], true) << result;
    EXPECT_EQ(result["violations"], nlohmann::json::array()) << result;
    EXPECT_EQ(meanings(), before);

    // A file that holds only alpha's own keys: the editor sends every other key with its catalog default.
    std::string own_options;
    for (auto const& [key, value] : own)
        own_options += (own_options.empty() ? "" : ",") + key + "=" + value;
    bench.write_options(own_options);
    auto defaults = nlohmann::json::array();
    for (auto const& entry : store.entries)
        if (!own.contains(entry.key))
            defaults.push_back({ { "key", entry.key }, { "value", entry.default_value } });
    result = bench.save(defaults);
    EXPECT_EQ(result["applied"], true) << result;
    EXPECT_EQ(result["violations"], nlohmann::json::array()) << result;
    EXPECT_EQ(meanings(), before);
}

// The settings file, its earlier generations and the profile a save mirrors into all hold the admin password:
// each is the operator's alone, even when the game left the file open to others.
TEST(SettingsSaveCommand, leaves_the_file_its_generations_and_the_profile_private)
{
    SettingsBench bench;
    bench.write_options(base_options);
    fs::permissions(bench.ini(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    bench.save(changes({ { "ServerPlayerMaxNum", "20" } }));
    bench.save(changes({ { "ExpRate", "2" } }));
    auto const mode_of = [](fs::path const& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    auto const ini = bench.ini().string();
    for (auto const& file : { ini, ini + ".bak", ini + ".bak.1", ward::core::profile_path(bench.data.path, bench.alpha.id).string() })
        EXPECT_EQ(mode_of(file), 0600u) << file;
    EXPECT_EQ(mode_of(ward::core::instances_dir(bench.data.path)), 0700u);
}

TEST(SettingsSaveCommand, refuses_a_change_the_file_cannot_hold_and_writes_nothing)
{
    SettingsBench bench;
    bench.write_options(base_options);
    EXPECT_EQ(bench.save_failure(changes({ { "ServerName", "a\"b" } })).rfind("settings_save failed: invalid spec: PalWorldSettings.ini: ", 0), 0u);
    EXPECT_EQ(bench.save_failure(changes({ { "AdminPassword", "x\ny" } })).find("x\ny"), std::string::npos);
    // Control characters would reach the file, and every program that shows the settings, as raw bytes.
    for (auto const& [key, value, code] : { std::tuple { "ServerName", std::string("a\0b", 3), "0000" }, std::tuple { "ServerName", std::string("\x1b[31mred"), "001B" },
                                            std::tuple { "ServerDescription", std::string("a\x7f"), "007F" }, std::tuple { "ServerName", std::string("a\vb"), "000B" },
                                            std::tuple { "AdminPassword", std::string("pw\f"), "000C" } })
        EXPECT_EQ(bench.save_failure(changes({ { key, value } })),
                  fmt::format("settings_save failed: invalid spec: PalWorldSettings.ini: the value of \"{}\" contains the control character U+{}, which cannot "
                              "be represented in OptionSettings",
                              key, code))
            << key;
    // The server reads a backslash before the closing quote as an escape: the keys after it would join the name.
    std::string const swallowing = "settings_save failed: invalid spec: PalWorldSettings.ini: remove the backslash at the end of \"{}\" or put a "
                                   "character after it; the server reads it as escaping the closing quote, so later settings would join the value.";
    EXPECT_EQ(bench.save_failure(changes({ { "ServerName", "my \\o/ server\\" } })), fmt::format(fmt::runtime(swallowing), "ServerName"));
    EXPECT_EQ(bench.save_failure(changes({ { "ServerName", "\"my \\o/ server\\\"" } })), fmt::format(fmt::runtime(swallowing), "ServerName"));
    EXPECT_EQ(bench.save_failure(changes({ { "AdminPassword", "hunter2\\" } })), fmt::format(fmt::runtime(swallowing), "AdminPassword"));
    EXPECT_EQ(bench.file(), settings_file(base_options));
    EXPECT_FALSE(fs::exists(bench.ini().string() + ".bak"));
}

// Text typed after the closing quote of a text field: the refusal names the setting and the character, and carries
// the setting's key as a field of its own, which the window marks the field by.
TEST(SettingsSaveCommand, a_refused_value_names_its_setting_in_the_sentence_and_beside_it)
{
    SettingsBench bench;
    bench.write_options(base_options);
    auto const answer = bench.call("settings_save",
        { { "id", bench.alpha.id.text() }, { "changes", changes({ { "ExpRate", "2" }, { "ServerName", "\"Alpha Community Server\"x" } }) } });
    ASSERT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(nlohmann::json::parse(answer.json),
        (nlohmann::json { { "error", "settings_save failed: invalid spec: PalWorldSettings.ini: keep the value of \"ServerName\" between one pair of double "
                                     "quotes, with no '\"' inside or after them: OptionSettings cannot carry a double quote within a text." },
            { "kind", "setting_refused" }, { "key", "ServerName" } }));
    // Every refusal of one value names the key it was sent with; a failure of the whole save names none.
    auto const control = nlohmann::json::parse(bench.call("settings_save", { { "id", bench.alpha.id.text() }, { "changes", changes({ { "ServerDescription", "a\x7f" } }) } }).json);
    EXPECT_EQ(control.at("key"), "ServerDescription");
    auto const unknown = nlohmann::json::parse(bench.call("settings_save", { { "id", "0190a6e2-7c3d-7b1e-8f00-0000000000ff" }, { "changes", changes({ { "ServerName", "\"" } }) } }).json);
    EXPECT_TRUE(unknown.is_string()) << unknown;
    EXPECT_EQ(bench.file(), settings_file(base_options));
    EXPECT_FALSE(fs::exists(bench.ini().string() + ".bak"));
}

TEST(SettingsSaveCommand, mirrors_changed_settings_into_the_profile_actor_and_scheduler)
{
    SettingsBench bench;
    bench.write_options(base_options);
    auto events = bench.manager->subscribe();
    auto const generation = bench.manager->scheduler().generation();

    auto result = bench.save(changes({ { "ServerName", "2024" }, { "PublicPort", "8300" }, { "AdminPassword", "123456" } }));
    EXPECT_EQ(result["applied"], true);
    EXPECT_EQ(result["violations"], nlohmann::json::array());
    auto expected = bench.alpha;
    expected.name = "2024";
    expected.ports.game = 8300;
    expected.admin_password = "123456";
    EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id), expected);
    EXPECT_EQ(ward::core::parse_stored_profile(ward::core::profile_path(bench.data.path, bench.alpha.id))->profile.spec, expected);
    EXPECT_EQ(bench.parts.handle.spec_sender->subscribe().current(), expected);
    EXPECT_GT(bench.manager->scheduler().generation(), generation);
    EXPECT_EQ(bench.log_texts(events), std::vector<std::string> { "settings save: re-derived name, ports.game, admin_password from PalWorldSettings.ini" });

    result = bench.save(changes({ { "ServerName", "Renamed" } }));
    expected.name = "Renamed";
    EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id), expected);
    EXPECT_EQ(bench.log_texts(events), (std::vector<std::string> { "settings save: re-derived name from PalWorldSettings.ini" }));
    auto const saved = bench.parts.handle.settings_sender->subscribe().current();
    ASSERT_TRUE(saved);
    EXPECT_EQ(ward::core::ini::render_ini_document(*saved), bench.file());
}

TEST(SettingsSaveCommand, without_a_mirrored_change_writes_only_the_file_and_still_hands_it_to_the_actor)
{
    SettingsBench bench;
    bench.write_options(base_options);
    auto const profile_before = ward::testing::read_text(ward::core::profile_path(bench.data.path, bench.alpha.id));
    auto const generation = bench.manager->scheduler().generation();
    auto events = bench.manager->subscribe();

    EXPECT_EQ(bench.save(changes({ { "ExpRate", "3" } }))["applied"], true);
    EXPECT_EQ(ward::testing::read_text(ward::core::profile_path(bench.data.path, bench.alpha.id)), profile_before);
    EXPECT_EQ(bench.manager->scheduler().generation(), generation);
    EXPECT_EQ(bench.parts.handle.spec_sender->subscribe().current(), bench.alpha);
    EXPECT_TRUE(bench.log_texts(events).empty());
    auto const saved = bench.parts.handle.settings_sender->subscribe().current();
    ASSERT_TRUE(saved);
    EXPECT_EQ(ward::core::ini::render_ini_document(*saved), bench.file());
}

TEST(SettingsSaveCommand, refuses_what_would_break_the_servers_ports_or_players)
{
    SettingsBench bench;
    struct Case {
        std::string change_key;
        std::string change_value;
        std::string error;
    };
    Case const cases[] = {
        { "PublicPort", "27035", "PublicPort 27035 is already claimed by the instance beta; the save was refused whole rather than leaving two servers "
                                 "fighting over one port. Pick a different port, or change beta first." },
        { "RESTAPIPort", "27025", "RESTAPIPort 27025 is this instance's own Steam query port; nothing was saved" },
        { "PublicPort", "8222", "PublicPort and RESTAPIPort are both 8222; one server cannot serve game traffic and its REST control plane on the same "
                                "port. Nothing was saved." },
    };
    for (auto const& c : cases) {
        bench.write_options(base_options);
        auto const error = bench.save_failure(changes({ { c.change_key, c.change_value } }));
        EXPECT_EQ(error, "settings_save failed: " + error::clean_user_error_text("invalid spec: " + c.error)) << c.change_key;
        EXPECT_EQ(bench.file(), settings_file(base_options));
    }
}

TEST(ReconcileSpec, refuses_a_player_limit_the_launch_line_cannot_carry)
{
    // The catalog's 1..=32 blocks these in a save first; the step holds its own line for any other caller.
    SettingsBench bench;
    bench.write_options(base_options);
    for (std::string_view players : { "256", "-1" }) {
        auto const edited = ward::core::ini::parse_settings_ini(settings_file(fmt::format(R"(ServerName="alpha",ServerPlayerMaxNum={})", players))).value();
        auto const reconciled = ward::instance::reconcile_spec(*bench.manager, bench.alpha.id, bench.ini(), edited);
        ASSERT_FALSE(reconciled);
        EXPECT_EQ(reconciled.error().text(),
                  fmt::format("invalid spec: ServerPlayerMaxNum: {} is outside the 0..=255 range Hostwarden can pass as `-players`; nothing was saved", players));
    }
    EXPECT_EQ(bench.file(), settings_file(base_options));
}

TEST(ReconcileSpec, refuses_a_new_admin_endpoint_while_a_server_may_use_it)
{
    SettingsBench bench;
    std::string const edited_options = R"(ServerName="alpha",PublicPort=8221,RESTAPIEnabled=True,RESTAPIPort=8300,AdminPassword="newpass")";
    auto const edited = ward::core::ini::parse_settings_ini(settings_file(edited_options)).value();
    std::string const stop = "Stop the server first, then save.";
    std::string const repair = "Repair the instance, or restart Hostwarden so it can re-check the install — once the instance is Stopped, save again.";
    struct Case {
        InstanceState state;
        std::optional<std::pair<std::string, std::string>> refusal; // Word and remedy; none: the save goes through.
    };
    Case const cases[] = {
        { InstanceState::starting(), std::pair { "starting", stop } },
        { InstanceState::running(), std::pair { "running", stop } },
        { InstanceState::stopping(StopPhase::AwaitingExit), std::pair { "stopping", stop } },
        { InstanceState::updating(UpdatePhase::Draining), std::pair { "updating", stop } },
        { InstanceState::broken("install missing"), std::pair { "broken", repair } },
        { InstanceState::not_installed(), std::nullopt },
        { InstanceState::installing(), std::nullopt },
        { InstanceState::crashed(2), std::nullopt },
        { InstanceState::crash_loop(), std::nullopt },
        { InstanceState::stopped(), std::nullopt },
    };
    for (auto const& c : cases) {
        bench.write_options(base_options);
        ward::core::save_profile(bench.data.path, bench.alpha).value();
        {
            auto held = bench.manager->lock_entries();
            held.entries().at(bench.alpha.id).spec = bench.alpha;
        }
        bench.set_state(c.state);
        auto const reconciled = ward::instance::reconcile_spec(*bench.manager, bench.alpha.id, bench.ini(), edited);
        if (!c.refusal) {
            EXPECT_TRUE(reconciled) << c.state.text() << ": " << reconciled.error().text();
            EXPECT_EQ(bench.file(), settings_file(edited_options));
            EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id)->ports.rest, 8300);
            continue;
        }
        ASSERT_FALSE(reconciled) << c.state.text();
        EXPECT_EQ(reconciled.error().text(),
                  fmt::format("invalid spec: alpha is {}: RESTAPIPort and AdminPassword cannot be changed while a server process may still be using it. A "
                              "server keeps the admin endpoint it was launched with, so Hostwarden would start talking to a port (or a password) it does "
                              "not answer on — the roster, moderation, broadcast and Save world would all fail silently while the instance still looked "
                              "healthy. {} Nothing was written.",
                              c.refusal->first, c.refusal->second));
        EXPECT_EQ(bench.file(), settings_file(base_options));
    }
}

TEST(SettingsSaveCommand, while_running_keeps_the_endpoint_but_accepts_the_rest)
{
    SettingsBench bench;
    bench.write_options(R"(ServerName="",RESTAPIPort=8222,AdminPassword="s3cret",RCONEnabled=True)");
    bench.set_state(InstanceState::running());
    auto const result = bench.save(changes({ { "AdminPassword", "" }, { "ExpRate", "2" } }));
    EXPECT_EQ(result["applied"], true);
    EXPECT_EQ(result["applies_on_restart"], true);
    EXPECT_EQ(result["violations"],
              nlohmann::json({ "ServerName is empty in the settings file; the instance keeps the name alpha",
                               "AdminPassword was left empty; Hostwarden's stored admin password was written back — the app authenticates to the server with "
                               "it and cannot manage one without it",
                               "RESTAPIEnabled was off; it was turned back on — Hostwarden announces, saves and stops the server over its REST control "
                               "plane, and can manage nothing without it",
                               "RCONEnabled is on: PalServer will open a second admin listener on RCONPort, on every network interface, guarded by the "
                               "same AdminPassword as the REST control plane. Hostwarden does not use RCON and adds no firewall rule for it — only the "
                               "host's firewall keeps that port off your network." }));
    EXPECT_EQ(bench.file(), settings_file(R"(ServerName="",RESTAPIPort=8222,AdminPassword="s3cret",RCONEnabled=True,ExpRate=2.000000,RESTAPIEnabled=True)"));
    EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id), bench.alpha);
}

TEST(SettingsSaveCommand, puts_the_file_back_when_the_profile_cannot_be_written)
{
    struct Case {
        bool restore_fails;
        std::string event;
    };
    Case const cases[] = {
        { false, "settings save failed: the instance profile could not be written (io error: disk full), so PalWorldSettings.ini was rolled back and "
                 "nothing was changed" },
        { true, "settings save is torn: PalWorldSettings.ini was written, the instance profile could not be saved (io error: disk full) and the settings "
                "file could not be put back either (io error: still full); save the settings again to bring the two back into agreement" },
    };
    for (auto const& c : cases) {
        SettingsBench bench;
        bench.write_options(base_options);
        auto const before = bench.file();
        auto events = bench.manager->subscribe();
        auto& faults = ward::instance::reconcile_faults();
        faults.commit_profile = [](ward::core::StagedFile) -> ward::core::CoreErrorOr<void> {
            return ward::core::fail(ward::core::CoreError::io(ward::rt::Error::with_message("disk full")));
        };
        if (c.restore_fails)
            faults.restore_settings = [](ward::core::ini::SettingsPrevious const&) -> ward::core::CoreErrorOr<void> {
                return ward::core::fail(ward::core::CoreError::io(ward::rt::Error::with_message("still full")));
            };
        auto const error = bench.save_failure(changes({ { "ServerName", "Renamed" } }));
        faults = {};
        EXPECT_EQ(error, "settings_save failed: io error: disk full");
        if (!c.restore_fails) {
            EXPECT_EQ(bench.file(), before);
        }
        EXPECT_EQ(bench.manager->find_instance_spec(bench.alpha.id), bench.alpha);
        EXPECT_EQ(bench.log_texts(events), std::vector<std::string> { c.event });
        EXPECT_FALSE(bench.parts.handle.settings_sender->subscribe().current());
    }
}

TEST(SettingsSaveCommand, keeps_both_of_two_racing_saves)
{
    SettingsBench bench;
    bench.write_options(base_options);
    for (int round = 0; round < 10; ++round) {
        auto first = bench.call_async("settings_save", { { "id", bench.alpha.id.text() }, { "changes", changes({ { "ExpRate", std::to_string(round + 2) } }) } });
        auto second = bench.call_async("settings_save", { { "id", bench.alpha.id.text() }, { "changes", changes({ { "WorkSpeedRate", std::to_string(round + 2) } }) } });
        ASSERT_TRUE(first.get().ok);
        ASSERT_TRUE(second.get().ok);
        auto const doc = ward::core::ini::parse_settings_ini(bench.file()).value();
        auto value_of = [&](std::string_view key) {
            auto const* entry = ward::core::ini::ini_doc_lookup(doc, key);
            return entry ? entry->value : std::string { "(absent)" };
        };
        EXPECT_EQ(value_of("ExpRate"), fmt::format("{}.000000", round + 2));
        EXPECT_EQ(value_of("WorkSpeedRate"), fmt::format("{}.000000", round + 2));
    }
}

} // namespace
} // namespace hostwarden::commands::testing

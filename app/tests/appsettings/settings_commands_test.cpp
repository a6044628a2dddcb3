#include <gtest/gtest.h>
#include <ward/testing/run.h>
#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/appsettings/settings_commands.h>

#include <ward/testing/temp_dir.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <optional>
#include <set>
#include <ward/rt/atomic_file.h>

using namespace hostwarden::appsettings;
using ward::testing::TempDir;
using hostwarden::types::AppSettingsDto;
using hostwarden::CommandResult;

namespace {

struct RecordingLaunch final : hostwarden::autostart::LaunchAtLogin {
    std::vector<std::string> calls;
    bool fail { false };
    ward::rt::ErrorOr<bool> is_registered() override { return true; }
    ward::rt::ErrorOr<void> register_entry() override { return record("register"); }
    ward::rt::ErrorOr<void> remove_entry() override { return record("remove"); }
    ward::rt::ErrorOr<void> record(std::string call)
    {
        calls.push_back(std::move(call));
        if (fail)
            return std::unexpected(ward::rt::Error::with_message("could not write /home/o/.config/autostart/com.hostwarden.app.desktop: Read-only file system"));
        return {};
    }
};

struct SaveFixture : ::testing::Test {
    TempDir dir;
    AppSettingsStore store = app_json_path_for_write(dir.path);
    std::vector<std::uint32_t> prunes;
    std::vector<std::pair<std::filesystem::path, std::uint32_t>> schedule_contexts;
    std::vector<ConsoleWindowMode> modes;
    std::vector<bool> crash_reporting;
    int redaction_refreshes = 0;
    std::shared_ptr<RecordingLaunch> launch = std::make_shared<RecordingLaunch>();
    std::shared_ptr<hostwarden::notify::SwappableNotify> notifier = std::make_shared<hostwarden::notify::SwappableNotify>();

    AppSettingsCommandContext context()
    {
        return AppSettingsCommandContext {
            .store = store,
            .data_root = dir.path,
            .notifier = notifier,
            .instance_list = [] { return std::vector<hostwarden::notify::NotifierInstance> {}; },
            .start_metrics_prune = [this](std::uint32_t days) { prunes.push_back(days); },
            .refresh_redaction_values = [this] { ++redaction_refreshes; },
            .set_crash_reporting_enabled = [this](bool on) { crash_reporting.push_back(on); },
            .set_console_window_mode = [this](ConsoleWindowMode mode) { modes.push_back(mode); },
            .set_schedule_context = [this](std::filesystem::path root, std::uint32_t keep) { schedule_contexts.emplace_back(root, keep); },
            .launch_at_login = launch,
        };
    }

    CommandResult<AppSettingsDto> save(AppSettingsDto dto) { return ward::testing::run(appsettings_save(context(), std::move(dto))); }

    void write_file(std::string_view text) { std::ofstream(store.path()) << text; }
};

AppSettingsDto dto_of(nlohmann::json value) { return hostwarden::types::read_app_settings_dto(value).value(); }

} // namespace

TEST(AppSettingsDto, request_reading_defaults_requirements_and_answer_layout)
{
    auto minimal = dto_of({ { "notifications_enabled", false }, { "keep_last", 3 }, { "metrics_retention_days", 7 },
                            { "eula_acceptance_required", false }, { "unknown", 1 } });
    EXPECT_EQ(minimal.update_check_minutes, 30u);
    EXPECT_EQ(minimal.console_window_mode, ConsoleWindowMode::Hidden);
    EXPECT_TRUE(minimal.eula_acceptance_required);
    EXPECT_TRUE(minimal.auto_firewall);

    // A blank webhook is kept as sent (it means no webhook wherever it is used); a cleared folder is none, not a
    // folder named by spaces.
    auto cleared = dto_of({ { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 },
                            { "discord_webhook_url", " \t" }, { "backup_root", "" } });
    EXPECT_EQ(cleared.discord_webhook_url, " \t");
    EXPECT_EQ(cleared.backup_root, std::nullopt);
    auto relative = hostwarden::types::read_app_settings_dto(
        { { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 }, { "backup_root", "backups" } });
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "\"backup_root\" must be an absolute path.");

    auto mode = dto_of({ { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 },
                         { "console_window_mode", { { "minimised", nullptr } } } });
    EXPECT_EQ(mode.console_window_mode, ConsoleWindowMode::Minimised);

    // The array form: the members in declaration order, the first five required.
    auto listed = dto_of(nlohmann::json::array({ nullptr, false, nullptr, 3, 7, 0 }));
    EXPECT_FALSE(listed.notifications_enabled);
    EXPECT_EQ(listed.keep_last, 3u);
    EXPECT_EQ(listed.update_check_minutes, 0u);
    EXPECT_TRUE(listed.auto_firewall);

    // Refusals in the record reader's words.
    std::pair<nlohmann::json, std::string> const refused[] = {
        { { { "keep_last", 3 }, { "metrics_retention_days", 7 } }, "missing field `notifications_enabled`" },
        { { { "notifications_enabled", true }, { "metrics_retention_days", 7 } }, "missing field `keep_last`" },
        { { { "notifications_enabled", true }, { "keep_last", -1 }, { "metrics_retention_days", 7 } }, "invalid value: integer `-1`, expected u32" },
        { { { "notifications_enabled", true }, { "keep_last", 4294967296 }, { "metrics_retention_days", 7 } },
            "invalid value: integer `4294967296`, expected u32" },
        { { { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 }, { "auto_firewall", nullptr } },
            "invalid type: null, expected a boolean" },
        { { { "notifications_enabled", "yes" }, { "keep_last", 3 }, { "metrics_retention_days", 7 } },
            "invalid type: string \"yes\", expected a boolean" },
        { { { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 }, { "backup_root", 5 } },
            "invalid type: integer `5`, expected a string" },
        { { { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 }, { "console_window_mode", "Hidden" } },
            "unknown variant `Hidden`, expected one of `hidden`, `minimised`, `normal`" },
        { { { "notifications_enabled", true }, { "keep_last", 3 }, { "metrics_retention_days", 7 }, { "console_window_mode", 1 } },
            "invalid type: integer `1`, expected string or map" },
        { nlohmann::json::array(), "invalid length 0, expected struct AppSettingsDto with 15 elements" },
        { nlohmann::json::array({ nullptr, true, nullptr, 3 }), "invalid length 4, expected struct AppSettingsDto with 15 elements" },
        { "settings", "invalid type: string \"settings\", expected struct AppSettingsDto" },
    };
    for (auto const& [request, text] : refused) {
        auto read = hostwarden::types::read_app_settings_dto(request);
        ASSERT_FALSE(read) << request.dump();
        EXPECT_EQ(read.error(), text) << request.dump();
    }

    EXPECT_EQ(hostwarden::types::app_settings_dto_json(hostwarden::types::app_settings_to_dto(AppSettings {})).dump(),
              R"({"discord_webhook_url":null,"notifications_enabled":true,"backup_root":null,"keep_last":10,"metrics_retention_days":30,)"
              R"("update_check_minutes":30,"auto_firewall":true,"beta_channel":false,"auto_update_check":true,"crash_reports":false,)"
              R"("analytics":false,"launch_at_startup":false,"auto_start_servers":false,"console_window_mode":"hidden",)"
              R"("eula_acceptance_required":true})");
}

TEST_F(SaveFixture, save_clamps_retention_applies_everything_and_keeps_instances)
{
    write_file(R"({"schema_version": 1, "instances": {"i": {"notify_joins": true}}, "future": 1})");
    AppSettingsDto dto;
    dto.metrics_retention_days = 0;
    dto.backup_root = "";
    dto.console_window_mode = ConsoleWindowMode::Normal;
    dto.crash_reports = true;
    dto.launch_at_startup = true;
    dto.eula_acceptance_required = false;
    auto answer = save(dto);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->metrics_retention_days, 1u);
    EXPECT_FALSE(answer->backup_root);
    EXPECT_TRUE(answer->eula_acceptance_required);
    EXPECT_EQ(prunes, std::vector<std::uint32_t> { 1 });
    EXPECT_EQ(modes, std::vector<ConsoleWindowMode> { ConsoleWindowMode::Normal });
    EXPECT_EQ(crash_reporting, std::vector<bool> { true });
    EXPECT_EQ(redaction_refreshes, 1);
    EXPECT_EQ(launch->calls, std::vector<std::string> { "register" });
    EXPECT_TRUE(schedule_contexts.empty());

    auto file = store.load().value();
    EXPECT_TRUE(file.instances.at("i").notify_joins);
    EXPECT_EQ(file.extra.at("future"), 1);

    dto.metrics_retention_days = 400;
    EXPECT_EQ(save(dto)->metrics_retention_days, 365u);
}

TEST_F(SaveFixture, saving_the_pane_keeps_every_field_it_does_not_edit)
{
    // A file with every field set away from its default, the LAN probe target and unknown keys included.
    auto const before = nlohmann::json::parse(R"({"schema_version": 1, "discord_webhook_url": null, "notifications_enabled": false,
        "backup_root": null, "keep_last": 4, "metrics_retention_days": 9, "update_check_minutes": 0, "auto_firewall": false,
        "lan_probe_target": "192.0.2.7", "beta_channel": true, "auto_update_check": false, "crash_reports": true, "analytics": true,
        "launch_at_startup": false, "auto_start_servers": true, "console_window_mode": "minimised",
        "instances": {"0190a6e2-7c3d-7b1e-8f00-0000000000a1": {"auto_restart": false, "later": 1, "notify_backup": false,
            "notify_crash": true, "notify_joins": true, "notify_update": false, "paldefender_tag": "[HW]", "webhook_override": null}},
        "eula_accepted": {"version": "1.2", "at_utc_ms": 5, "note": "x"}, "future_key": [1, 2]})");
    write_file(before.dump());
    AppSettingsDto dto;
    dto.keep_last = 7;
    dto.metrics_retention_days = 9;
    dto.notifications_enabled = true;
    auto answer = save(dto);
    ASSERT_TRUE(answer) << answer.error();

    std::ifstream in { store.path() };
    auto after = nlohmann::json::parse(in);
    std::set<std::string> const edited { "discord_webhook_url", "notifications_enabled", "backup_root", "keep_last", "metrics_retention_days",
        "update_check_minutes", "auto_firewall", "beta_channel", "auto_update_check", "crash_reports", "analytics", "launch_at_startup",
        "auto_start_servers", "console_window_mode" };
    for (auto const& [key, value] : before.items()) {
        if (edited.contains(key))
            continue;
        ASSERT_TRUE(after.contains(key)) << key << " was dropped";
        EXPECT_EQ(after.at(key), value) << key;
    }
    EXPECT_EQ(after.at("keep_last"), 7);
    EXPECT_EQ(after.at("notifications_enabled"), true);
    EXPECT_EQ(after.at("console_window_mode"), "hidden") << "the pane's own fields take what it sent";
}

TEST_F(SaveFixture, same_values_write_again_but_leave_pruning_and_schedule_alone)
{
    auto first = save(AppSettingsDto {});
    ASSERT_TRUE(first);
    prunes.clear();
    launch->calls.clear();
    auto again = save(AppSettingsDto {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(prunes.empty());
    EXPECT_TRUE(schedule_contexts.empty());
    EXPECT_EQ(redaction_refreshes, 2);
    EXPECT_EQ(launch->calls, std::vector<std::string> { "remove" });
}

TEST_F(SaveFixture, backup_folder_change_is_told_to_the_scheduler_by_component)
{
    write_file(R"({"schema_version": 1, "backup_root": "/srv/backups/"})");
    AppSettingsDto same;
    same.backup_root = "/srv//backups";
    ASSERT_TRUE(save(same));
    EXPECT_TRUE(schedule_contexts.empty());

    AppSettingsDto cleared;
    ASSERT_TRUE(save(cleared));
    ASSERT_EQ(schedule_contexts.size(), 1u);
    EXPECT_EQ(schedule_contexts[0].first, dir.path / "backups");

    AppSettingsDto keep_more;
    keep_more.keep_last = 11;
    ASSERT_TRUE(save(keep_more));
    ASSERT_EQ(schedule_contexts.size(), 2u);
    EXPECT_EQ(schedule_contexts[1].second, 11u);
}

// A backup folder another account could change is refused when it is chosen, with the sentence that says how to
// fix it, and nothing is saved; a private or missing one is taken (the first backup makes it 0700).
TEST_F(SaveFixture, a_backup_folder_others_can_change_is_refused_when_chosen)
{
    struct Row {
        std::string_view name;
        std::function<void(std::filesystem::path const&)> arrange;
        std::string_view says; // Empty: saved.
    };
    Row const rows[] {
        { "open to every account", [](std::filesystem::path const& at) { std::filesystem::create_directories(at); ASSERT_EQ(::chmod(at.c_str(), 0777), 0); },
          "every local account can change it (mode 0777). Run chmod go-w on it, or choose a folder private to your account." },
        { "a link", [this](std::filesystem::path const& at) { std::filesystem::create_directory_symlink(dir.path, at); },
          "it is a symbolic link. Choose a folder private to your account." },
        { "private", [](std::filesystem::path const& at) { std::filesystem::create_directories(at); ASSERT_EQ(::chmod(at.c_str(), 0700), 0); }, "" },
        { "missing", [](std::filesystem::path const&) {}, "" },
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(store.path());
        auto const folder = dir.path / ("backups-" + std::to_string(n++));
        row.arrange(folder);
        AppSettingsDto chosen;
        chosen.backup_root = folder.string();
        auto saved = save(chosen);
        if (row.says.empty()) {
            EXPECT_TRUE(saved) << saved.error();
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("appsettings_save failed: invalid spec: Hostwarden will not keep backups in \"")) << saved.error();
        EXPECT_TRUE(saved.error().ends_with(row.says)) << saved.error();
        EXPECT_FALSE(std::filesystem::exists(store.path())) << "nothing was saved";
    }
}

TEST_F(SaveFixture, webhook_refusal_writes_nothing_and_blank_passes_as_sent)
{
    AppSettingsDto bad;
    bad.discord_webhook_url = "http://example.com/hook";
    auto refused = save(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("appsettings_save failed: ")) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(store.path()));

    AppSettingsDto blank;
    blank.discord_webhook_url = "   ";
    auto saved = save(blank);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->discord_webhook_url, "   ");
}

TEST_F(SaveFixture, launch_failure_keeps_the_saved_file_and_says_so)
{
    launch->fail = true;
    AppSettingsDto dto;
    dto.keep_last = 42;
    dto.launch_at_startup = true;
    auto answer = save(dto);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "appsettings_save failed: settings saved, but Hostwarden could not be registered to launch at login: "
                              "could not write .../com.hostwarden.app.desktop: Read-only file system");
    EXPECT_EQ(ward::testing::run(appsettings_get(store))->keep_last, 42u);
    EXPECT_EQ(modes.size(), 1u);
}

TEST_F(SaveFixture, newer_file_fails_all_three_commands_and_stays_untouched)
{
    std::string text = R"({"schema_version": 7})";
    write_file(text);
    auto get = ward::testing::run(appsettings_get(store));
    auto saved = save(AppSettingsDto {});
    auto accepted = eula_accept(store);
    // The window's cut at 240 characters keeps the whole remedy: it comes first.
    for (auto const* failure : { &get.error(), &saved.error(), &accepted.error() })
        EXPECT_TRUE(failure->ends_with(" failed: invalid spec: A newer Hostwarden wrote .../app.json, so this build cannot open it: run that version or "
                                       "a newer one, or delete the file to reset the settings (the EULA is then asked again). Settings format 7; "
                                       "this build reads up to 1."))
            << *failure;
    EXPECT_TRUE(get.error().starts_with("appsettings_get failed: "));
    EXPECT_TRUE(accepted.error().starts_with("eula_accept failed: "));
    EXPECT_EQ(ward::rt::read_file(store.path()).value(), text);
    EXPECT_TRUE(launch->calls.empty());
}

TEST_F(SaveFixture, eula_accept_creates_the_file_and_clears_the_gate)
{
    EXPECT_TRUE(ward::testing::run(appsettings_get(store))->eula_acceptance_required);
    auto accepted = eula_accept(store);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_FALSE(accepted->eula_acceptance_required);
    EXPECT_FALSE(ward::testing::run(appsettings_get(store))->eula_acceptance_required);
    // A later save keeps the acceptance.
    ASSERT_TRUE(save(AppSettingsDto {}));
    EXPECT_FALSE(ward::testing::run(appsettings_get(store))->eula_acceptance_required);
}

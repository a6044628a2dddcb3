#include <gtest/gtest.h>
#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/appsettings/app_settings_store.h>

#include <ward/testing/temp_dir.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <ward/rt/atomic_file.h>

using namespace hostwarden::appsettings;
using ward::testing::TempDir;
using ward::core::CoreErrorKind;

namespace {

constexpr std::string_view default_file = R"({
  "schema_version": 1,
  "discord_webhook_url": null,
  "notifications_enabled": true,
  "backup_root": null,
  "keep_last": 10,
  "metrics_retention_days": 30,
  "update_check_minutes": 30,
  "auto_firewall": true,
  "beta_channel": false,
  "auto_update_check": true,
  "crash_reports": false,
  "analytics": false,
  "launch_at_startup": false,
  "auto_start_servers": false,
  "console_window_mode": "hidden",
  "instances": {},
  "eula_accepted": null
})";

void write(std::filesystem::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(std::filesystem::path const& path) { return ward::rt::read_file(path).value(); }

ward::core::CoreErrorOr<AppSettings> parse(std::string_view text) { return app_settings_from_text(text, "/d/app.json"); }

} // namespace

TEST(AppSettingsFile, missing_file_gives_defaults_and_first_save_writes_the_exact_layout)
{
    TempDir dir;
    auto path = dir.path / "data" / "app.json";
    auto loaded = load_app_settings(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, AppSettings {});
    EXPECT_TRUE(loaded->needs_eula_acceptance());
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(save_app_settings(path, *loaded));
    EXPECT_EQ(read(path), default_file);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "app.json.tmp"));
}

TEST(AppSettingsFile, writer_orders_instances_eula_and_unknown_keys)
{
    AppSettings settings;
    settings.discord_webhook_url = "https://discord.com/api/webhooks/1/t";
    settings.backup_root = "/srv/backups";
    settings.console_window_mode = ConsoleWindowMode::Minimised;
    settings.instances["b"].notify_joins = true;
    settings.instances["a"].extra["zeta"] = 1;
    settings.instances["a"].paldefender_tag = "v1.0";
    settings.eula_accepted = EulaAcceptance { "1.2", 5, { { "note", "x" } } };
    settings.extra["zz"] = nlohmann::json::array({ 1, 2 });
    settings.extra["Aa"] = nlohmann::json::object();
    auto text = render_app_settings(settings).value();
    EXPECT_EQ(text, R"({
  "schema_version": 1,
  "discord_webhook_url": "https://discord.com/api/webhooks/1/t",
  "notifications_enabled": true,
  "backup_root": "/srv/backups",
  "keep_last": 10,
  "metrics_retention_days": 30,
  "update_check_minutes": 30,
  "auto_firewall": true,
  "beta_channel": false,
  "auto_update_check": true,
  "crash_reports": false,
  "analytics": false,
  "launch_at_startup": false,
  "auto_start_servers": false,
  "console_window_mode": "minimised",
  "instances": {
    "a": {
      "auto_restart": true,
      "webhook_override": null,
      "notify_crash": true,
      "notify_update": true,
      "notify_backup": true,
      "notify_joins": false,
      "paldefender_tag": "v1.0",
      "zeta": 1
    },
    "b": {
      "auto_restart": true,
      "webhook_override": null,
      "notify_crash": true,
      "notify_update": true,
      "notify_backup": true,
      "notify_joins": true,
      "paldefender_tag": null
    }
  },
  "eula_accepted": {
    "version": "1.2",
    "at_utc_ms": 5,
    "note": "x"
  },
  "Aa": {},
  "zz": [
    1,
    2
  ]
})");
    EXPECT_EQ(parse(text).value(), settings);
}

TEST(AppSettingsFile, reader_accepts_what_the_writer_does_not_produce)
{
    auto settings = parse(R"({"keep_last": 3, "schema_version": 0, "keep_last": 7, "discord_webhook_url": null,
        "console_window_mode": {"normal": null}, "instances": {"x": {"notify_joins": true}},
        "eula_accepted": {"version": "1.1", "at_utc_ms": 12}})");
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->schema_version, 0u);
    EXPECT_EQ(settings->keep_last, 7u);
    EXPECT_FALSE(settings->discord_webhook_url);
    EXPECT_EQ(settings->console_window_mode, ConsoleWindowMode::Normal);
    InstancePrefs expected;
    expected.notify_joins = true;
    EXPECT_EQ(settings->instances.at("x"), expected);
    EXPECT_TRUE(settings->needs_eula_acceptance());
    EXPECT_EQ(settings->metrics_retention_days, 30u);
}

TEST(AppSettingsFile, refuses_what_does_not_fit_its_type_as_a_serialisation_error)
{
    char const* const bad[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"schema_version": "2"})",
        R"({"schema_version": -1})",
        R"({"schema_version": 1.5})",
        R"({"schema_version": 1, "keep_last": 4294967296})",
        R"({"schema_version": 1, "keep_last": 10.0})",
        R"({"schema_version": 1, "keep_last": -1})",
        R"({"schema_version": 1, "notifications_enabled": null})",
        R"({"schema_version": 1, "console_window_mode": "Normal"})",
        R"({"schema_version": 1, "console_window_mode": {"normal": 1}})",
        R"({"schema_version": 1, "instances": null})",
        R"({"schema_version": 1, "instances": {"x": {"notify_crash": "yes"}}})",
        R"({"schema_version": 1, "eula_accepted": {"version": "1.2"}})",
        R"({"schema_version": 1, "backup_root": 5})",
    };
    for (auto const* text : bad) {
        auto settings = parse(text);
        ASSERT_FALSE(settings) << text;
        EXPECT_EQ(settings.error().kind(), CoreErrorKind::Json) << text << " -> " << settings.error().text();
    }
}

TEST(AppSettingsFile, newer_format_is_refused_and_left_untouched)
{
    TempDir dir;
    auto path = dir.path / "app.json";
    for (std::string version : { "2", "18446744073709551615" }) {
        std::string text = R"({"schema_version": )" + version + "}";
        write(path, text);
        auto loaded = load_app_settings(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), CoreErrorKind::InvalidSpec);
        EXPECT_TRUE(loaded.error().has_cause(ward::core::ErrorCause::NewerFormat));
        auto shown = path.string();
        EXPECT_EQ(loaded.error().text(), "invalid spec: A newer Hostwarden wrote " + shown + ", so this build cannot open it: run that version or a "
                      "newer one, or delete the file to reset the settings (the EULA is then asked again). Settings format " + version
                      + "; this build reads up to 1.");

        auto store = app_json_path_for_write(dir.path);
        EXPECT_FALSE(save_app_settings_merged(store, AppSettings {}));
        EXPECT_FALSE(store.accept_eula());
        EXPECT_EQ(read(path), text);
    }
}

TEST(AppSettingsFile, existing_file_that_cannot_be_inspected_or_read_is_an_error_not_the_defaults)
{
    TempDir dir;
    // A link loop: its metadata cannot be read, but something is there.
    auto loop = dir.path / "loop" / "app.json";
    std::filesystem::create_directory(loop.parent_path());
    std::filesystem::create_symlink("app.json", loop);
    // A folder where the file should be: found, but not readable as a file.
    auto folder = dir.path / "folder" / "app.json";
    std::filesystem::create_directories(folder);
    for (auto const& path : { loop, folder }) {
        auto loaded = load_app_settings(path);
        ASSERT_FALSE(loaded) << path;
        EXPECT_EQ(loaded.error().kind(), CoreErrorKind::Io) << loaded.error().text();
    }

    // A dangling link means no file yet.
    auto dangling = dir.path / "dangling.json";
    std::filesystem::create_symlink("nowhere.json", dangling);
    EXPECT_TRUE(load_app_settings(dangling));

    if (::geteuid() != 0) {
        auto locked = dir.path / "locked" / "app.json";
        std::filesystem::create_directory(locked.parent_path());
        write(locked, R"({"schema_version": 1})");
        std::filesystem::permissions(locked.parent_path(), std::filesystem::perms::none);
        auto hidden = load_app_settings(locked);
        std::filesystem::permissions(locked.parent_path(), std::filesystem::perms::owner_all);
        ASSERT_FALSE(hidden);
        EXPECT_EQ(hidden.error().kind(), CoreErrorKind::Io);
    }
}

TEST(AppSettingsFile, backup_root_without_a_text_form_is_not_written)
{
    TempDir dir;
    AppSettings settings;
    settings.backup_root = std::filesystem::path { std::string { "/srv/\xff\xfe" } };
    auto saved = save_app_settings(dir.path / "app.json", settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "json error: path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "app.json"));
}

TEST(AppSettingsStore, merged_save_keeps_instances_eula_and_unknown_keys)
{
    TempDir dir;
    auto store = app_json_path_for_write(dir.path);
    write(store.path(), R"({"schema_version": 0, "later_key": [1], "instances": {"i1": {"notify_joins": true, "x": 2}},
        "eula_accepted": {"version": "1.2", "at_utc_ms": 9, "extra": true}, "keep_last": 4})");

    AppSettings edited;
    edited.keep_last = 20;
    edited.instances["ignored"] = {};
    edited.extra["ignored"] = 1;
    ASSERT_TRUE(save_app_settings_merged(store, edited));
    auto saved = store.load().value();
    EXPECT_EQ(saved.schema_version, 1u);
    EXPECT_EQ(saved.keep_last, 20u);
    ASSERT_EQ(saved.instances.size(), 1u);
    EXPECT_TRUE(saved.instances.at("i1").notify_joins);
    EXPECT_EQ(saved.instances.at("i1").extra.at("x"), 2);
    EXPECT_EQ(saved.eula_accepted->extra.at("extra"), true);
    EXPECT_EQ(saved.extra, (ExtraKeys { { "later_key", nlohmann::json::array({ 1 }) } }));
}

TEST(AppSettingsStore, accept_eula_stamps_this_version_and_drops_the_old_record)
{
    TempDir dir;
    auto store = app_json_path_for_write(dir.path);
    write(store.path(), R"({"schema_version": 0, "eula_accepted": {"version": "1.0", "at_utc_ms": 1, "x": 1}})");
    auto accepted = store.accept_eula(std::chrono::system_clock::time_point { std::chrono::milliseconds { 1234567 } });
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->eula_accepted, (EulaAcceptance { "1.2", 1234567, {} }));
    EXPECT_FALSE(accepted->needs_eula_acceptance());
    EXPECT_EQ(accepted->schema_version, 0u);
    EXPECT_EQ(store.load().value(), *accepted);

    auto before_epoch = store.accept_eula(std::chrono::system_clock::time_point { std::chrono::milliseconds { -5 } });
    EXPECT_EQ(before_epoch->eula_accepted->at_utc_ms, 0u);
}

TEST(AppSettingsStore, concurrent_changes_through_copies_lose_nothing)
{
    TempDir dir;
    auto store = app_json_path_for_write(dir.path);
    constexpr int threads = 8;
    constexpr int per_thread = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([copy = store, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto changed = copy.modify([&](AppSettings& settings) {
                    instance_prefs_or_default(settings.instances, std::to_string(t * per_thread + i)).notify_joins = true;
                });
                ASSERT_TRUE(changed) << changed.error().text();
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(store.load().value().instances.size(), std::size_t { threads * per_thread });
}

TEST(AppSettings, instance_prefs_or_default_inserts_the_default_entry_once)
{
    std::map<std::string, InstancePrefs> instances;
    auto& entry = instance_prefs_or_default(instances, "id-1");
    EXPECT_EQ(entry, InstancePrefs {});
    entry.notify_joins = true;
    EXPECT_TRUE(instance_prefs_or_default(instances, "id-1").notify_joins);
    EXPECT_EQ(instances.size(), 1u);
}

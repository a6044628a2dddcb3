#include <gtest/gtest.h>
#include <hostwarden/autostart/launch_at_login.h>

#include <ward/testing/temp_dir.h>
#include <fstream>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>

using namespace hostwarden::autostart;
using ward::testing::TempDir;

namespace {

struct ScriptedManager final : LaunchAtLogin {
    ward::rt::ErrorOr<bool> answer { false };
    ward::rt::ErrorOr<void> change {};
    int registers = 0;
    int removes = 0;

    ward::rt::ErrorOr<bool> is_registered() override { return answer; }
    ward::rt::ErrorOr<void> register_entry() override { ++registers; return change; }
    ward::rt::ErrorOr<void> remove_entry() override { ++removes; return change; }
};

ward::rt::Error failure(std::string text) { return ward::rt::Error::with_message(std::move(text)); }

} // namespace

TEST(XdgAutostartEntry, enable_twice_then_disable_twice)
{
    TempDir dir;
    XdgAutostartEntry entry { dir.path / "config", "/opt/hostwarden/bin/hostwarden" };
    EXPECT_EQ(entry.path(), dir.path / "config" / "autostart" / "com.hostwarden.app.desktop");

    ASSERT_TRUE(apply_launch_at_login(entry, true));
    ASSERT_TRUE(apply_launch_at_login(entry, true));
    EXPECT_TRUE(entry.is_registered().value());
    auto text = ward::rt::read_file(entry.path()).value();
    EXPECT_NE(text.find("\nExec=\"/opt/hostwarden/bin/hostwarden\"\n"), std::string::npos) << text;

    ward::rt::log::Capture capture;
    ASSERT_TRUE(apply_launch_at_login(entry, false));
    EXPECT_FALSE(std::filesystem::exists(entry.path()));
    ASSERT_TRUE(apply_launch_at_login(entry, false));
    auto events = capture.events_for("hostwarden_lib::autostart");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "launch-at-login registration updated");
    EXPECT_EQ(events[1].message, "launch-at-login already unregistered; nothing to remove");
    EXPECT_EQ(events[1].field("enabled"), "false");
}

TEST(XdgAutostartEntry, a_file_of_the_operators_own_is_not_ours_and_stays)
{
    TempDir dir;
    XdgAutostartEntry entry { dir.path, "/usr/bin/hostwarden" };
    std::filesystem::create_directories(entry.path().parent_path());
    std::ofstream(entry.path()) << "[Desktop Entry]\nExec=/usr/bin/hostwarden --flag\n";
    EXPECT_FALSE(entry.is_registered().value());
    ASSERT_TRUE(apply_launch_at_login(entry, false));
    EXPECT_TRUE(std::filesystem::exists(entry.path()));
}

TEST(XdgAutostartEntry, unwritable_folder_gives_the_settings_saved_texts)
{
    TempDir dir;
    // A file where the autostart folder belongs: nothing can be created inside, whoever runs the test.
    std::ofstream(dir.path / "autostart") << "";
    XdgAutostartEntry entry { dir.path, "/usr/bin/hostwarden" };
    ward::rt::log::Capture capture;
    auto enabled = apply_launch_at_login(entry, true);
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with("settings saved, but Hostwarden could not be registered to launch at login: ")) << enabled.error();
    auto warnings = capture.events_for("hostwarden_lib::autostart");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(warnings[0].message, "could not update the launch-at-login registration");
    EXPECT_EQ(warnings[0].field("enabled"), "true");
}

TEST(ApplyLaunchAtLogin, failed_question_still_removes_and_removal_failure_has_its_text)
{
    ScriptedManager manager;
    manager.answer = std::unexpected(failure("cannot ask"));
    manager.change = std::unexpected(failure("read-only file system"));
    auto removed = apply_launch_at_login(manager, false);
    EXPECT_EQ(manager.removes, 1);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "settings saved, but Hostwarden's launch-at-login registration could not be removed: read-only file system");

    auto registered = apply_launch_at_login(manager, true);
    EXPECT_EQ(manager.registers, 1);
    EXPECT_EQ(registered.error(), "settings saved, but Hostwarden could not be registered to launch at login: read-only file system");
}

TEST(ApplyLaunchAtLogin, registering_never_asks_first)
{
    ScriptedManager manager;
    manager.answer = true;
    EXPECT_TRUE(apply_launch_at_login(manager, true));
    EXPECT_TRUE(apply_launch_at_login(manager, true));
    EXPECT_EQ(manager.registers, 2);
    EXPECT_TRUE(apply_launch_at_login(manager, false));
    EXPECT_EQ(manager.removes, 1);
}

TEST(AutostartEntryText, quotes_the_program_path_by_the_desktop_entry_rules)
{
    auto text = autostart_entry_text("/home/o p/100%/a\"b$c\\d");
    EXPECT_NE(text.find("Exec=\"/home/o p/100%%/a\\\\\"b\\\\$c\\\\\\\\d\"\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("X-Hostwarden-Managed=true\n"));
}

TEST(XdgConfigHome, honours_an_absolute_xdg_config_home_only)
{
    auto* saved_config = std::getenv("XDG_CONFIG_HOME");
    std::string saved = saved_config ? saved_config : "";
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(xdg_config_home(), "/x/config");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(xdg_config_home(), std::filesystem::path { std::getenv("HOME") } / ".config");
    if (saved_config)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

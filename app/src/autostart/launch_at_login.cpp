/*
 * Switches launch at login on and off by writing or deleting a desktop entry in the user's XDG
 * autostart folder. `apply_launch_at_login` is the entry point: it drives a `LaunchAtLogin`
 * manager, logs the outcome and words the failure for the user. `XdgAutostartEntry` does the file
 * work and recognises its own file by a marker line, so the text written by `autostart_entry_text`
 * and the search in `is_registered` have to agree on that line.
 */
#include <hostwarden/autostart/launch_at_login.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sstream>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>

namespace hostwarden::autostart {

namespace {

constexpr std::string_view log_target = "hostwarden_lib::autostart";

// Desktop-entry Exec quoting: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; the value itself
// then escapes every backslash once more, and `%` is doubled so it is no field code.
std::string quoted_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        // The backslashes are already doubled for both escaping levels: `$` comes out as two
        // backslashes and `$`, a single backslash as four. A `%` gets one more `%`, so `50%`
        // becomes `50%%`. The character itself is appended after the branches, which add just the
        // prefix.
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        else if (c == '\\')
            quoted += "\\\\\\";
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path config_home, std::filesystem::path executable)
    : m_path(std::move(config_home) / "autostart" / autostart_file_name)
    , m_executable(std::move(executable))
{
}

// True only when a line of the file equals `managed_marker` exactly. A file of the same name
// without that line counts as not registered, so switching the setting off leaves it in place.
ward::rt::ErrorOr<bool> XdgAutostartEntry::is_registered()
{
    std::error_code error;
    if (!std::filesystem::exists(m_path, error)) {
        // `exists` reports a missing file as false with no error set, so an error here means that
        // the path could not be examined, for example for lack of permission on a parent folder.
        if (error)
            return std::unexpected(ward::rt::Error { fmt::format("could not inspect {}: {}", m_path.string(), error.message()), "stat", error.value() });
        return false;
    }
    auto text = ward::rt::read_file(m_path);
    if (!text)
        return std::unexpected(std::move(text).error());
    std::istringstream lines { *text };
    for (std::string line; std::getline(lines, line);)
        if (line == managed_marker)
            return true;
    return false;
}

// Replaces whatever is at the path, marker or not. A parent folder that already exists is no
// error, and the atomic write keeps a login from reading a half-written entry.
ward::rt::ErrorOr<void> XdgAutostartEntry::register_entry()
{
    std::error_code error;
    std::filesystem::create_directories(m_path.parent_path(), error);
    if (error)
        return std::unexpected(ward::rt::Error { fmt::format("could not create {}: {}", m_path.parent_path().string(), error.message()), "mkdir", error.value() });
    return ward::rt::write_file_atomically(m_path, autostart_entry_text(m_executable), { .mode = 0644 });
}

ward::rt::ErrorOr<void> XdgAutostartEntry::remove_entry()
{
    if (::unlink(m_path.c_str()) != 0) {
        // Saved at once because the calls that build the message may change `errno`. A file that
        // is already gone counts as success, so removing twice is no failure.
        int saved = errno;
        if (saved == ENOENT)
            return {};
        return std::unexpected(ward::rt::Error { fmt::format("could not remove {}: {}", m_path.string(), ward::rt::errno_text(saved)), "unlink", saved });
    }
    // Unlinking changes the folder, not the file, so the folder is what has to be synced for the
    // removal to survive a power loss.
    return ward::rt::sync_directory(m_path.parent_path());
}

// A relative or empty `XDG_CONFIG_HOME` is ignored, as the XDG base directory specification asks,
// and `HOME` is tried next: `/home/user` gives `/home/user/.config`. An empty path means that
// neither variable named a folder.
std::filesystem::path xdg_config_home()
{
    if (char const* config = std::getenv("XDG_CONFIG_HOME"); config && std::filesystem::path { config }.is_absolute())
        return config;
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path { home } / ".config";
    return {};
}

std::string autostart_entry_text(std::filesystem::path const& executable)
{
    // The marker needs a line of its own, since `is_registered` compares whole lines. The
    // executable is quoted first and then passed through `single_line`, because a desktop entry
    // holds one key per line.
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Hostwarden\n"
                       "Comment=Starts Hostwarden when you log in\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n"
                       "{}\n",
                       ward::rt::single_line(quoted_exec_argument(executable.string())), managed_marker);
}

// Asks about the present state only when switching off. Switching on always writes the entry
// again, so one that names an old executable path is brought up to date.
std::expected<void, std::string> apply_launch_at_login(LaunchAtLogin& manager, bool enabled)
{
    if (!enabled) {
        // A failed question is dropped: removing an entry that is not there is harmless.
        auto registered = manager.is_registered();
        if (registered && !*registered) {
            ward::rt::log::debug(log_target, "launch-at-login already unregistered; nothing to remove", { { "enabled", enabled } });
            return {};
        }
    }
    auto changed = enabled ? manager.register_entry() : manager.remove_entry();
    if (changed) {
        ward::rt::log::debug(log_target, "launch-at-login registration updated", { { "enabled", enabled } });
        return {};
    }
    auto const& error = changed.error().message;
    ward::rt::log::warn(log_target, "could not update the launch-at-login registration", { { "enabled", enabled }, { "error", error } });
    if (enabled)
        return std::unexpected(fmt::format("settings saved, but Hostwarden could not be registered to launch at login: {}", error));
    return std::unexpected(fmt::format("settings saved, but Hostwarden's launch-at-login registration could not be removed: {}", error));
}

} // namespace hostwarden::autostart

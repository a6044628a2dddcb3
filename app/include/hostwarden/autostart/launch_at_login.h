#pragma once

// Launch at log-on as an XDG autostart entry: `$XDG_CONFIG_HOME/autostart/com.hostwarden.app.desktop` (default
// `~/.config`). The entry counts as registered when the file exists and carries our marker key, so a file the
// operator wrote by hand under that name is never taken for ours nor removed.

#include <expected>
#include <filesystem>
#include <string>
#include <ward/rt/error.h>

namespace hostwarden::autostart {

inline constexpr std::string_view autostart_file_name = "com.hostwarden.app.desktop";
/// The key that marks an entry as written by Hostwarden.
inline constexpr std::string_view managed_marker = "X-Hostwarden-Managed=true";

/// The launch-at-log-on registration the settings commands and the setup step change.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual ward::rt::ErrorOr<bool> is_registered() = 0;
    virtual ward::rt::ErrorOr<void> register_entry() = 0;
    virtual ward::rt::ErrorOr<void> remove_entry() = 0;
};

/// The XDG autostart entry that starts `executable` when the operator logs on.
class XdgAutostartEntry final : public LaunchAtLogin {
public:
    XdgAutostartEntry(std::filesystem::path config_home, std::filesystem::path executable);

    std::filesystem::path const& path() const { return m_path; }

    ward::rt::ErrorOr<bool> is_registered() override;
    ward::rt::ErrorOr<void> register_entry() override;
    ward::rt::ErrorOr<void> remove_entry() override;

private:
    std::filesystem::path m_path;
    std::filesystem::path m_executable;
};

/// `$XDG_CONFIG_HOME` when it is an absolute path, else `$HOME/.config`; empty when neither is known.
std::filesystem::path xdg_config_home();

/// The text of the desktop entry: the program's absolute path, quoted by the desktop-entry rules.
std::string autostart_entry_text(std::filesystem::path const& executable);

/// Registers (enabled) or removes the entry. A failure is the text the settings save shows after its name;
/// nothing is undone. Blocking.
std::expected<void, std::string> apply_launch_at_login(LaunchAtLogin& manager, bool enabled);

} // namespace hostwarden::autostart

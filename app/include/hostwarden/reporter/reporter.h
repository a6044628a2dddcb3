#pragma once

// The crash reporter's process-wide state and its start-up entry points. Reporting is opt-in: with the switch
// off nothing is recorded and nothing is sent, and pending files stay as they are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/model/uuid.h>

namespace hostwarden::reporter {

/// The `crash_reports_enabled` switch, false when the process starts; the capture reads it on every crash.
void set_crash_reports_enabled(bool enabled);
bool crash_reports_enabled();

/// Fills the set-once `os_version_cell` (cut to 64 bytes); later calls change nothing.
void store_os_version(std::string_view version);
/// The cell's text, or "unknown" while it is empty. Never waits.
std::string_view os_version_or_unknown();

/// "<ID> <VERSION_ID> <release>" from the text of /etc/os-release and the kernel release, leaving out what is
/// missing; "unknown" when nothing is known.
std::string os_version_from(std::string_view os_release, std::string_view kernel_release);
/// Reads /etc/os-release and uname. Blocking.
std::string query_os_version();
/// Runs `query_os_version` on a thread of its own and stores the result; nothing waits for it.
void start_os_version_probe();

/// The install id in `reporter_dir`: read (whitespace around it allowed) or, when missing or unreadable, made
/// anew and written; none when that fails. Blocking.
std::optional<ward::core::Uuid> obtain_install_id(std::filesystem::path const& reporter_dir);

/// The `reporter` folder and the log file of a data folder.
std::filesystem::path reporter_folder(std::filesystem::path const& data_root);
std::filesystem::path reporter_log_path(std::filesystem::path const& data_root);

/// Set-up's crash-reporter step: channel, install id, fixed redaction list, then the capture of panics,
/// uncaught exceptions and fatal signals. Never fails; call once, after logging is started. Blocking.
void init_crash_reporter(std::filesystem::path const& data_root);

/// Starts the upload of the pending reports on the blocking pool; not waited for.
void spawn_crash_reporter(std::filesystem::path reporter_dir, bool enabled);

} // namespace hostwarden::reporter

#pragma once
// The last step of an install, after every server was drained and the way out granted: the held archive is
// hashed again, the attempt is recorded in update-attempt.json, the archive is unpacked beside the program
// folder and swapped for it in one exchange, and the new build is started; then this process ends.

#include <expected>
#include <filesystem>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/updater_context.h>
#include <optional>
#include <string>

namespace hostwarden::updater {

inline constexpr std::string_view launch_failure_sentence
    = "The installer could not be started. Every server was saved and stopped first, so it is safe to close Hostwarden and install the update by hand.";
inline constexpr std::string_view changed_file_sentence
    = "The update file changed after it was checked, so it was not installed. Every server was saved and stopped first.";
inline constexpr std::string_view managed_copy_sentence
    = "This copy of Hostwarden is managed by the system, so it cannot replace itself. Nothing was installed and no server was touched.";
/// The program inside the archive's one folder and inside the program folder.
inline constexpr std::string_view program_file_name = "hostwarden";

/// The attempt record: one line of compact JSON, keys in this order.
struct InstallMarker {
    std::string from;
    std::string to;
    std::optional<std::string> staged_installer;
};

std::string write_install_marker(InstallMarker const&);
/// Nothing for anything but an object with the texts "from" and "to" (and an optional text or null
/// "staged_installer"), each key at most once, and nothing after it.
std::optional<InstallMarker> read_install_marker(std::string_view bytes);

/// <data folder>/update-attempt.json.
inline std::filesystem::path install_marker_path(std::filesystem::path const& data_root) { return data_root / "update-attempt.json"; }

/// "hostwarden-<version>-x86_64-linux": the archive's one folder.
std::string archive_folder_name(std::string_view version);

/// The file that marks a folder unpacked from a release archive: only such a folder is ever swapped, so a program
/// that runs from a shared folder (/usr/bin, as root) never has that folder exchanged for its update.
inline constexpr std::string_view program_folder_mark = ".hostwarden-program";

/// Whether this process may replace the program folder: it carries the mark, it is this user's, and it and its
/// parent are writable.
bool program_folder_replaceable(std::filesystem::path const& program_folder);

/// Answers a failure sentence; when the new build runs, the process ends (or the policy's exit returns: nothing).
std::optional<std::string> launch_installer(InstallContext& install, UpdaterContext const& updater, release_trust::CheckedRelease const& release,
    std::optional<std::filesystem::path> const& data_root);

} // namespace hostwarden::updater

#pragma once

// The file-system steps that put a freshly unpacked SteamCMD into its folder: the temporary unpack folder, the
// marker that tells Hostwarden's own SteamCMD folder from anything else, the move into place (directly, or by
// swapping the old folder aside with restore on failure), the recovery of an interrupted swap, the sweep of stale
// temporary and aside folders, and the test of whether the program file is usable. All synchronous.
//
// Links are judged only from the data folder (the SteamCMD folder's parent, resolved once by the caller) down: a
// symbolic link above it, such as a linked home folder, is the operator's business and changes nothing here.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The marker file in the top of Hostwarden's SteamCMD folder, and its exact content.
inline constexpr std::string_view marker_name = ".hostwarden-steamcmd";
inline constexpr std::string_view marker_content
    = "Hostwarden wrote this file when it installed SteamCMD into this folder. It is how Hostwarden tells its own "
      "SteamCMD folder from anything else with the same name. Deleting it makes Hostwarden download SteamCMD again.\n";

inline constexpr std::string_view temporary_suffix = ".tmp-";
inline constexpr std::string_view aside_suffix = ".aside-";

/// The parent folder of `path` and the name prefix "<last component><suffix>"; nothing when the path has no
/// parent or no last component, or its last component is not valid text.
struct SiblingPrefix {
    std::filesystem::path parent;
    std::string prefix;
};
std::optional<SiblingPrefix> sibling_prefix(std::filesystem::path const& path, std::string_view suffix);

/// "<pid>-<nanoseconds since 1970>-<process-wide counter>".
std::string unique_suffix();

/// True when `name` is `prefix` followed by exactly the form of `unique_suffix`.
bool has_unique_suffix(std::string_view name, std::string_view prefix);

/// The guard of a temporary unpack folder: releasing it deletes the folder tree unless it was moved into place.
class StagingDir {
public:
    explicit StagingDir(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&&) = delete;
    StagingDir(StagingDir const&) = delete;
    ~StagingDir();

    std::filesystem::path const& path() const { return m_path; }
    bool persisted() const { return m_persisted; }
    void set_persisted() { m_persisted = true; }

private:
    std::filesystem::path m_path;
    bool m_persisted { false };
    bool m_moved { false };
};

/// Creates "<name>.tmp-<unique suffix>" beside the SteamCMD folder (up to 16 names are tried).
SteamOr<StagingDir> create_staging_dir(std::filesystem::path const& steamcmd_dir);

/// Writes the marker into the staging folder and moves it into place: directly when the SteamCMD folder is
/// missing, else by swapping an empty or marked SteamCMD folder aside. A foreign folder (a file, a link, or a
/// non-empty unmarked folder) is refused and left untouched.
SteamOr<void> install_into_folder(StagingDir staging, std::filesystem::path const& steamcmd_dir);

/// When the SteamCMD folder is missing, puts back the newest marked aside folder. Never fails; it only logs.
void recover_interrupted_swap(std::filesystem::path const& steamcmd_dir);

/// Deletes temporary folders, and marked aside folders once the program file is usable again, that are at least
/// an hour old and carry exactly the names this program writes. Never fails; it only logs.
void sweep_stale_folders(std::filesystem::path const& steamcmd_dir);

/// True when the program file is a non-empty non-directory, not a link, and every folder from it up to
/// `trusted_root` (the resolved data folder) is a plain folder.
bool is_usable_program_file(std::filesystem::path const& program, std::filesystem::path const& trusted_root);

/// Succeeds when the program file is usable, else the "downloaded and unpacked, but its program file is not there"
/// failure naming the SteamCMD folder.
SteamOr<void> verify_program_file(std::filesystem::path const& program, std::filesystem::path const& steamcmd_dir);

/// True when the SteamCMD folder is a plain folder holding the marker as a plain file.
bool is_marked_folder(std::filesystem::path const& dir);

} // namespace ward::steam

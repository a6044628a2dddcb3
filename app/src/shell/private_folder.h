#pragma once
// This user's data folder and the instance socket beside it, and the rules that keep them private: every folder
// the shell makes is 0700 whatever the umask, and a folder another user could change is refused, never repaired.
// There is no shared fallback: without HOME or XDG_DATA_HOME the program has no folder and does not start.

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// Where this user's files live, all from one reading of the environment.
struct DataLocation {
    std::filesystem::path base;        // $XDG_DATA_HOME, else ~/.local/share.
    std::filesystem::path data_folder; // base/com.hostwarden.app
    std::filesystem::path web_data;    // data_folder/webview: the web view's storage and the bridge's port file.
    std::filesystem::path socket;      // base/com.hostwarden.app.sock, beside the data folder.
};

/// Resolves the location from the values of XDG_DATA_HOME and HOME (null when unset). A value counts only when it
/// is an absolute path.
ward::rt::ErrorOr<DataLocation> resolve_data_location(char const* xdg_data_home, char const* home);

/// The same, from this process's environment.
ward::rt::ErrorOr<DataLocation> data_location_from_environment();

/// The uid that owns what this process creates and that its peers must run as.
/// NB: files and SO_PEERCRED carry the effective uid.
uid_t own_uid();

/// Why a folder cannot hold Hostwarden's files: it could not be made or examined, or it is there and is refused as
/// it stands (another user's, open to others, a link, not a folder); the text says what and the one remedy.
struct FolderError {
    enum class Kind { Unmade, Refused };
    Kind kind { Kind::Unmade };
    ward::rt::Error error;
};
using FolderResult = std::expected<void, FolderError>;

/// Makes each missing folder of the path with mode 0700; folders that exist are left as they are.
FolderResult make_folders(std::filesystem::path const& path);

/// Makes the folder with mode 0700 or checks the one that exists: it, and its target when it is a symbolic link,
/// must belong to this user and be writable by nobody else. A folder that fails is refused, not changed.
FolderResult ensure_private_folder(std::filesystem::path const& path);

/// Makes the base's missing folders, then makes or checks the data folder and its web data folder.
FolderResult prepare_data_folder(DataLocation const& location);

/// Reads a small file of the data folder; a symbolic link in its place is not followed.
ward::rt::ErrorOr<std::string> read_own_file(std::filesystem::path const& path);

} // namespace hostwarden::shell

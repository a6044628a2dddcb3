#pragma once

// The data folder is the program's own: nobody but its operator reads it. A folder that another account can read
// or enter (made by an earlier build, or by hand) is narrowed to 0700 at start-up.

#include <filesystem>
#include <sys/types.h>

namespace hostwarden::startup {

/// What `make_data_folder_private` did.
struct FolderNarrowing {
    enum class Outcome { AlreadyPrivate, Narrowed, Failed };
    Outcome outcome { Outcome::AlreadyPrivate };
    mode_t previous_mode { 0 };
    int error { 0 }; // errno of a failure.
};

/// Narrows the folder (the target, when it is a link) to 0700 when it is this user's and its mode gives other
/// accounts any right.
/// A folder of another user is left as it is. Blocking.
FolderNarrowing make_data_folder_private(std::filesystem::path const& folder);

/// The one log line of a narrowing or of its failure; nothing when the folder was private already.
void log_folder_narrowing(std::filesystem::path const& folder, FolderNarrowing const& narrowing);

} // namespace hostwarden::startup

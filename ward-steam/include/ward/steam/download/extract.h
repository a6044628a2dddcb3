#pragma once

// Unpacking the downloaded SteamCMD archive (a gzip-compressed tar on Linux) into the temporary folder. The
// archive is untrusted: too many entries, names that could leave the folder or mean something else, links,
// devices, existing names and oversized contents are all refused, and a cancel flag stops the work early.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <ward/steam/platform.h>
#include <ward/steam/steam_error.h>

namespace ward::steam {

inline constexpr std::size_t max_archive_entries = 4096;

/// Unpacks every entry below `root` (which must exist), writing at most `cap` bytes of file data in all. Entries
/// become plain files and folders; only the entries named in `executables` (relative paths, "/"-separated) are
/// made executable, by default the SteamCMD program files. A failure leaves what was written so far for the
/// caller's staging guard to delete.
/// `on_written` (tests) is told the bytes written so far after each block of file data.
SteamOr<void> extract_archive(std::span<std::byte const> archive, std::filesystem::path const& root,
    std::uint64_t cap, std::atomic<bool> const& cancel, std::function<void(std::uint64_t)> const& on_written = {},
    std::span<std::string_view const> executables = platform::program_entries);

/// Refuses an empty name, a name that is not relative and normalized, and a name with a component that Windows
/// would read differently (kept so an archive is judged the same on every platform).
SteamOr<void> validate_entry_path(std::string_view name);

/// Creates the folders of a relative path below the root one level at a time, refusing to pass through anything
/// that is not a plain folder; answers the last folder.
SteamOr<std::filesystem::path> create_dir_chain(std::filesystem::path const& root, std::string_view relative);

} // namespace ward::steam

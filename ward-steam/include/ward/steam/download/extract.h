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

/// How the refusals name what is unpacked, and what a genuine archive of that kind holds.
struct ArchiveWords {
    std::string_view archive;       // "steamcmd archive"
    std::string_view extraction;    // "SteamCMD extraction"
    std::string_view root;          // "steamcmd extraction root"
    std::string_view genuine_size;  // why the byte cap is no loss: "a genuine SteamCMD download is a few tens of megabytes"
    std::string_view genuine_count; // why the file cap is no loss
    std::string_view genuine_kinds; // why links and special files are no loss
};

inline constexpr ArchiveWords steamcmd_archive_words {
    "steamcmd archive",
    "SteamCMD extraction",
    "steamcmd extraction root",
    "a genuine SteamCMD download is a few tens of megabytes",
    "a genuine SteamCMD download is a handful of files",
    "a genuine SteamCMD download holds only plain files and folders",
};

/// Unpacks every entry below `root` (which must exist), writing at most `cap` bytes of file data in all. Entries
/// become plain files and folders; only the entries named in `executables` (relative paths, "/"-separated) are
/// made executable, by default the SteamCMD program files. Refusals name the archive in `words`. A failure leaves what was written so far for the
/// caller's staging guard to delete.
/// `on_written` (tests) is told the bytes written so far after each block of file data.
SteamOr<void> extract_archive(std::span<std::byte const> archive, std::filesystem::path const& root,
    std::uint64_t cap, std::atomic<bool> const& cancel, std::function<void(std::uint64_t)> const& on_written = {},
    std::span<std::string_view const> executables = platform::program_entries, ArchiveWords const& words = steamcmd_archive_words);

/// Refuses an empty name, a name that is not relative and normalized, and a name with a component that Windows
/// would read differently (kept so an archive is judged the same on every platform).
SteamOr<void> validate_entry_path(std::string_view name, ArchiveWords const& words = steamcmd_archive_words);

/// Creates the folders of a relative path below the root one level at a time, refusing to pass through anything
/// that is not a plain folder; answers the last folder.
SteamOr<std::filesystem::path> create_dir_chain(std::filesystem::path const& root, std::string_view relative,
    ArchiveWords const& words = steamcmd_archive_words);

} // namespace ward::steam

#pragma once

// The backup archive: its file name, its members, the manifest "manifest.json" that vouches for every other member
// by path, size and SHA-256, the summary BackupInfo, and the inspection that checks an archive against its
// manifest without extracting anything. Synchronous file work: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>
#include <ward/core/model/uuid.h>
#include <ward/core/save/layout.h>

struct zip;

namespace ward::core::backup {

using save::FileTime;

inline constexpr std::string_view archive_name_prefix = "WardBackup_";
inline constexpr std::string_view manifest_member = "manifest.json";
inline constexpr std::string_view world_member_prefix = "world/";
inline constexpr std::string_view config_member_prefix = "config/";
inline constexpr std::uint64_t manifest_read_cap = 8388608;
inline constexpr std::uint64_t clock_allowance_ms = 300000;
inline constexpr unsigned max_name_suffix = 1000;

/// One archived file as the manifest lists it.
struct BackupFile {
    std::string path;   // "world/…" or "config/…".
    std::uint64_t size { 0 };
    std::string sha256; // 64 lowercase hex digits.
    bool operator==(BackupFile const&) const = default;
};

/// The content of "manifest.json". Top-level keys this build does not know are kept in `extra`.
struct BackupManifest {
    std::uint32_t schema_version { 1 };
    std::string slug;
    std::optional<InstanceId> instance_id; // Absent only in archives older than the field.
    std::string world_guid;
    std::optional<std::uint64_t> buildid;
    std::uint64_t created_utc_ms { 0 };
    std::vector<BackupFile> files;
    std::map<std::string, nlohmann::json> extra;
};

/// What creation kept in memory so its read-back can inflate large members on every core (read_back_index.h).
struct ReadBackIndex;

class HeldBackupFolder;

/// The summary of one archive that listing, creation and rotation pass around.
struct BackupInfo {
    std::filesystem::path path;
    std::string slug;
    std::string world_guid;
    std::optional<std::uint64_t> buildid;
    std::uint64_t created_utc_ms { 0 };
    std::optional<InstanceId> instance_id;
    std::uint32_t file_count { 0 };
    std::uint64_t total_bytes { 0 };
    std::uint64_t archive_bytes { 0 };
    // Set by creation only, for `verify_new_archive`; empty for an archive found on disk.
    std::shared_ptr<ReadBackIndex const> read_back {};
    // Set by creation only: the folder the archive was written to, held open, so the read-back reads that file.
    std::shared_ptr<HeldBackupFolder const> folder {};
};

/// What inspection answers: the summary and the bytes of the world members.
struct InspectedArchive {
    BackupInfo info;
    std::uint64_t world_bytes { 0 };
};

/// "WardBackup_<slug>_<stamp>_<buildid|unknown>_i<32 hex digits>".
std::string archive_base_name(std::string_view slug, std::string_view stamp, std::optional<std::uint64_t> buildid, InstanceId const& instance_id);
/// "<base>.zip" for n 1, "<base>-<n>.zip" otherwise.
std::string archive_file_name(std::string_view base, unsigned n);
/// "<final path>.<hyphenated id>.part": the name an archive has while it is written.
std::filesystem::path archive_working_path(std::filesystem::path const& final_path, InstanceId const& instance_id);

/// (stem, suffix number): "<stem>-<n>.zip" with n ≥ 2 gives n, anything else the name without ".zip" and 1.
std::pair<std::string, std::uint32_t> split_name_suffix(std::filesystem::path const& archive);

/// Milliseconds since 1970 (0 before 1970).
std::uint64_t filetime_to_unix_ms(FileTime time);

/// The 32 lowercase hex digits of an id, without hyphens (the form archive names carry).
std::string uuid_simple_form(InstanceId const& id);

/// The bytes of "manifest.json": pretty-printed, two spaces, keys in the record's order then `extra` by key.
CoreErrorOr<std::string> write_manifest_json(BackupManifest const& manifest);
/// Reads manifest text with the strict rules; the error is the JSON reader's description of the fault.
std::expected<BackupManifest, std::string> parse_manifest_json(std::string_view text);

/// An archive opened for reading (the central directory read). It keeps the file it was opened from, so helper
/// threads and the segmented reader read that very file, never whatever its name points to later.
class BackupArchive {
public:
    BackupArchive(BackupArchive&&) noexcept;
    BackupArchive& operator=(BackupArchive&&) noexcept;
    ~BackupArchive();
    ::zip* handle() const { return m_zip; }
    /// The archive file itself, for positioned reads.
    int file() const { return m_file.get(); }
    /// A second handle on the same file, for another thread (a libzip handle is not shared between threads).
    CoreErrorOr<BackupArchive> reopen(std::filesystem::path const& archive_path) const;

private:
    friend CoreErrorOr<BackupArchive> open_backup_archive(rt::UniqueFd, std::filesystem::path const&);
    BackupArchive(::zip* handle, rt::UniqueFd file) : m_zip(handle), m_file(std::move(file)) { }
    ::zip* m_zip { nullptr };
    rt::UniqueFd m_file;
};

/// Opens the archive file `file` (a regular file opened for reading); `archive` names it in errors.
CoreErrorOr<BackupArchive> open_backup_archive(rt::UniqueFd file, std::filesystem::path const& archive);
/// Opens the archive `archive`, which lies directly in `folder`, through the folder's descriptor.
CoreErrorOr<BackupArchive> open_backup_archive(HeldBackupFolder const& folder, std::filesystem::path const& archive);
/// Opens the archive at `archive` by path, for tools and tests; the program opens archives from a held folder.
CoreErrorOr<BackupArchive> open_backup_archive(std::filesystem::path const& archive);
CoreErrorOr<BackupManifest> read_backup_manifest(BackupArchive& archive, std::filesystem::path const& archive_path);
CoreErrorOr<InspectedArchive> inspect_backup_archive(BackupArchive& archive, std::filesystem::path const& archive_path, FileTime now);
/// As above, opened by path, for tools and tests.
CoreErrorOr<InspectedArchive> inspect_backup_archive(std::filesystem::path const& archive, FileTime now);

BackupInfo backup_info_from_manifest(std::filesystem::path const& archive, BackupManifest const& manifest, std::uint64_t archive_bytes);
BackupInfo backup_info_for_archive(std::filesystem::path const& archive, BackupManifest const& manifest);
/// As above, its size taken from the open archive file `file`.
BackupInfo backup_info_for_archive(std::filesystem::path const& archive, BackupManifest const& manifest, int file);

} // namespace ward::core::backup

// Opening an archive, reading its manifest within the cap, and checking the members against the manifest without
// inflating any world or config data.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>
#include <ward/rt/unique_fd.h>
#include <map>
#include <set>
#include "backup/libzip_api.h"
#include "backup/zip_errors.h"
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/save/quote.h>
#include "backup/saturating_add.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

// Used by the checks that come after the manifest has been read. The reason lands in the middle of
// the sentence, so it should be a clause without a capital or a full stop.
CoreError not_ours(fs::path const& archive, std::string const& reason)
{
    return CoreError::invalid_spec(fmt::format("{}: {}; rotation will not treat it as a backup it wrote", shown_path(archive), reason));
}

} // namespace

// The exchange leaves the source with a null handle, so its destructor skips zip_discard and the
// handle is released once.
BackupArchive::BackupArchive(BackupArchive&& other) noexcept : m_zip(std::exchange(other.m_zip, nullptr)), m_file(std::move(other.m_file)) { }

BackupArchive& BackupArchive::operator=(BackupArchive&& other) noexcept
{
    // Without this test, self-assignment would discard the handle and then store the same pointer
    // again, already freed.
    if (this != &other) {
        if (m_zip)
            zip_discard(m_zip);
        m_zip = std::exchange(other.m_zip, nullptr);
        m_file = std::move(other.m_file);
    }
    return *this;
}

BackupArchive::~BackupArchive()
{
    // The handle is discarded rather than closed, which drops it without writing anything back to
    // the archive.
    if (m_zip)
        zip_discard(m_zip);
}

namespace {

// A file opened afresh through the /proc link of `fd`: the same file, with a file offset of its own.
CoreErrorOr<rt::UniqueFd> same_file(int fd)
{
    // A dup of `fd` would share its offset, while opening the link gives a new one. It also
    // reaches the same file when its path has since been renamed or replaced. This needs /proc to
    // be mounted.
    auto const link = fmt::format("/proc/self/fd/{}", fd);
    rt::UniqueFd again { ::open(link.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!again)
        return fail(CoreError::io_errno(errno));
    return again;
}

} // namespace

CoreErrorOr<BackupArchive> open_backup_archive(rt::UniqueFd file, fs::path const& archive)
{
    // libzip reads through a stdio stream of its own, whose file offset must not be shared with the kept file.
    auto for_libzip = same_file(file.get());
    if (!for_libzip)
        return fail(std::move(for_libzip).error());
    int code = 0;
    ::zip* handle = zip_fdopen(for_libzip->get(), 0, &code);
    // With no handle to ask, the error must be built from the bare code. It is translated before
    // zip_error_fini releases it. The descriptor still belongs to `for_libzip` here and closes on
    // return.
    if (!handle) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        CoreError failure = from_zip_error(&error, archive);
        zip_error_fini(&error);
        return fail(std::move(failure));
    }
    (void)for_libzip->release(); // Closed by libzip with the handle.
    // The result owns two descriptors for one file: libzip's, closed with the handle, and the
    // caller's, kept for reopen and for reading the file's size.
    return BackupArchive { handle, std::move(file) };
}

CoreErrorOr<BackupArchive> open_backup_archive(HeldBackupFolder const& folder, fs::path const& archive)
{
    auto file = folder.open_archive(archive);
    if (!file)
        return fail(std::move(file).error());
    return open_backup_archive(std::move(*file), archive);
}

CoreErrorOr<BackupArchive> open_backup_archive(fs::path const& archive)
{
    // Opening the file here keeps the system's own error for a file that cannot be opened.
    rt::UniqueFd file { ::open(archive.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!file)
        return fail(CoreError::io_errno(errno));
    return open_backup_archive(std::move(file), archive);
}

// Gives a second handle with its own offsets on the very file that is open, not on whatever now
// lies at the path. The path only names the archive in errors.
CoreErrorOr<BackupArchive> BackupArchive::reopen(fs::path const& archive_path) const
{
    auto again = same_file(m_file.get());
    if (!again)
        return fail(std::move(again).error());
    return open_backup_archive(std::move(*again), archive_path);
}

CoreErrorOr<BackupManifest> read_backup_manifest(BackupArchive& archive, fs::path const& archive_path)
{
    ::zip* handle = archive.handle();
    // The raw flag compares the name's bytes as stored, without guessing or converting an
    // encoding. Any negative index is reported as a missing member.
    zip_int64_t index = zip_name_locate(handle, std::string(manifest_member).c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return fail(CoreError::invalid_spec(fmt::format("{}: specified file not found in archive", shown_path(archive_path))));
    zip_file_t* member = zip_fopen_index(handle, static_cast<zip_uint64_t>(index), 0);
    if (!member)
        return fail(from_zip_error(zip_get_error(handle), archive_path));

    std::string text;
    // One byte past the cap is allowed in, so that a text over the cap can be told from one that
    // just fits, however large the member claims to be. With a cap of 100 the limit is 101: a
    // 100-byte member ends at its end of data and passes, while a longer one stops at 101 and is
    // refused.
    std::uint64_t const limit = manifest_read_cap + 1;
    char buffer[65536];
    while (text.size() < limit) {
        // The last request shrinks to what is left, so the text cannot grow past the limit.
        auto want = std::min<std::uint64_t>(sizeof buffer, limit - text.size());
        zip_int64_t n = zip_fread(member, buffer, want);
        if (n < 0) {
            // The error belongs to the open member, so it is translated before zip_fclose frees
            // it.
            CoreError failure = from_zip_error(zip_file_get_error(member), archive_path);
            zip_fclose(member);
            return fail(std::move(failure));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(member);
    if (!is_valid_utf8(text))
        return fail(CoreError::io("stream did not contain valid UTF-8", 0));
    if (text.size() > manifest_read_cap)
        return fail(CoreError::invalid_spec(fmt::format("{}: {} is larger than the {}-byte cap; refusing to read it", shown_path(archive_path), manifest_member, manifest_read_cap)));
    auto manifest = parse_manifest_json(text);
    if (!manifest)
        return fail(CoreError::invalid_spec(fmt::format("{}: {} is not a readable backup manifest ({})", shown_path(archive_path), manifest_member, manifest.error())));
    return std::move(*manifest);
}

CoreErrorOr<InspectedArchive> inspect_backup_archive(fs::path const& archive_path, FileTime now)
{
    auto archive = open_backup_archive(archive_path);
    if (!archive)
        return fail(std::move(archive).error());
    return inspect_backup_archive(*archive, archive_path, now);
}

// Accepts an archive only when the manifest's paths and the archive's members are the same set
// with the same sizes. The checks run in order and the first to fail decides the error, so the
// later ones can rely on the earlier.
CoreErrorOr<InspectedArchive> inspect_backup_archive(BackupArchive& opened, fs::path const& archive_path, FileTime now)
{
    auto* archive = &opened;
    auto manifest = read_backup_manifest(*archive, archive_path);
    if (!manifest)
        return fail(std::move(manifest).error());

    ::zip* handle = archive->handle();
    // Member name to uncompressed size, as the archive's directory records it.
    std::map<std::string, std::uint64_t> members;
    zip_int64_t count = zip_get_num_entries(handle, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // Opening a member makes libzip look up its local header and compression method, so damage
        // there shows now. It is closed at once, before any data is inflated.
        zip_file_t* member = zip_fopen_index(handle, index, 0);
        if (!member)
            return fail(from_zip_error(zip_get_error(handle), archive_path));
        zip_fclose(member);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(handle, index, ZIP_FL_ENC_RAW, &stat) != 0)
            return fail(from_zip_error(zip_get_error(handle), archive_path));
        std::string name = stat.name ? stat.name : "";
        // Folder entries and the manifest itself stay out of the comparison. A manifest that
        // listed one of them would be refused below as naming a member that is not there.
        if (name.ends_with('/') || name.ends_with('\\') || name == manifest_member)
            continue;
        // For a repeated name emplace keeps the first entry and reports that nothing was inserted,
        // which is how a duplicate is noticed.
        auto [it, inserted] = members.emplace(name, stat.size);
        if (!inserted)
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: the archive contains {} more than once, which is refused at restore, so the archive could not be restored; rotation will not treat it as a backup it wrote",
                shown_path(archive_path), escape_controls(name))));
    }

    auto const& files = manifest->files;
    if (files.empty())
        return fail(not_ours(archive_path, fmt::format("{} lists no files at all, and every archive this engine writes holds a world", manifest_member)));
    bool has_world = false;
    for (auto const& file : files)
        has_world = has_world || file.path.starts_with(world_member_prefix);
    if (!has_world)
        return fail(not_ours(archive_path, fmt::format("{} names no {}/ entry, so it is not a backup of a world", manifest_member, "world")));
    // Every listed path must be present. The size check below depends on this, since members.at
    // would throw for a missing one.
    for (auto const& file : files)
        if (!members.contains(file.path))
            return fail(not_ours(archive_path, fmt::format("{} names {} but the archive does not contain it, so it could not be restored", manifest_member, file.path)));
    // The set folds repeated paths together: a, b, a gives two entries against three files, and
    // the archive is refused.
    std::set<std::string> listed;
    for (auto const& file : files)
        listed.insert(file.path);
    if (listed.size() < files.size())
        return fail(not_ours(archive_path, fmt::format("{} lists the same path twice, which is refused at restore, so the archive could not be restored", manifest_member)));
    // The other direction: a member that the manifest does not list is refused too.
    for (auto const& [name, size] : members)
        if (!listed.contains(name))
            return fail(not_ours(archive_path, fmt::format("the archive holds {}, which {} does not vouch for, so it would be refused at restore", name, manifest_member)));
    // Only the sizes are compared here. Comparing the digests would mean inflating the data.
    for (auto const& file : files)
        if (auto recorded = members.at(file.path); recorded != file.size)
            return fail(not_ours(archive_path, fmt::format("{} says {} holds {} bytes but the archive's directory records {}", manifest_member, file.path, file.size, recorded)));
    std::uint64_t now_ms = filetime_to_unix_ms(now);
    // The allowance lets an archive stamped slightly ahead of this clock pass. With the clock at
    // 1000 and an allowance of 50, a stamp of 1050 passes and 1051 is refused.
    if (manifest->created_utc_ms > saturating_add(now_ms, clock_allowance_ms))
        return fail(not_ours(archive_path, fmt::format("{} says it was created at {} ms, which is ahead of this machine's clock ({} ms) — nothing written here can be, and rotation orders by that value",
                                                             manifest_member, manifest->created_utc_ms, now_ms)));

    InspectedArchive inspected;
    // Counts the world's members alone, by their uncompressed sizes. The record built below totals
    // all the files.
    for (auto const& file : files)
        if (file.path.starts_with(world_member_prefix))
            inspected.world_bytes = saturating_add(inspected.world_bytes, file.size);
    inspected.info = backup_info_for_archive(archive_path, *manifest, opened.file());
    return inspected;
}

} // namespace ward::core::backup

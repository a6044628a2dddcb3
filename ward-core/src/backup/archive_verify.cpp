#include <ward/core/backup/archive_verify.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/quote.h>
#include "backup/member_reader.h"
#include "backup/read_back_index.h"
#include "backup/disk_read_back.h"
#include "backup/libzip_api.h"
#include "backup/zip_errors.h"
#include "backup/whole_member_inflate.h"
#include "backup/worker_count.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

CoreError damaged(fs::path const& archive, std::string reason)
{
    return CoreError::invalid_spec(fmt::format("{}: {}{}", shown_path(archive), reason, verification_failed));
}

struct MemberCheck {
    std::uint64_t index { 0 };
    std::string name;
    BackupFile const* file { nullptr };
    std::optional<CoreErrorOr<MemberDigest>> read;
};

CoreErrorOr<MemberDigest> read_back(BackupArchive& archive, fs::path const& archive_path, MemberCheck const& check, WholeMemberInflater& whole)
{
    auto limit = check.file->size == UINT64_MAX ? check.file->size : check.file->size + 1;
    return read_member_digest(archive, check.index, check.name, archive_path, limit, {}, &whole);
}

// What libzip (and so unzip) takes for the member is what creation wrote: its central directory entry holds the
// CRC-32 and sizes that the read-back from the disk proved.
std::optional<CoreError> check_entry(BackupArchive& archive, fs::path const& archive_path, MemberCheck const& check, WrittenMember const& written)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.handle(), check.index, 0, &stat) != 0)
        return from_zip_member_error(zip_get_error(archive.handle()), archive_path, check.name);
    std::uint64_t const needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed || stat.comp_method != ZIP_CM_DEFLATE || stat.size != written.size || stat.comp_size != written.compressed_size
        || stat.crc != written.crc)
        return CoreError::invalid_spec(fmt::format("{}: {} could not be read back (its central directory entry differs from what was written)",
                                                   archive_path.string(), check.name));
    return std::nullopt;
}

// The read-back of an archive creation just wrote, against what it kept: the file's bytes from the disk (read
// beside the flush when `beside_flush` holds that very file's outcome, else now), then libzip's view of them.
CoreErrorOr<void> read_back_against_creation(BackupArchive& archive, fs::path const& archive_path, std::vector<MemberCheck>& checks,
                                             ReadBackIndex const& kept, KeptReadBack use, ArchiveVerification& verified)
{
    std::optional<DiskReadBack> now;
    DiskReadBack const* disk = nullptr;
    if (use == KeptReadBack::TakeBesideFlush && beside_flush_stands_for(&kept, archive.file())) {
        disk = &*kept.beside_flush;
    } else {
        auto read = read_back_from_disk(archive.file(), archive_path, kept, backup_worker_count());
        if (!read)
            return fail(std::move(read).error());
        now = std::move(*read);
        disk = &*now;
    }
    verified.members_in_pieces = disk->members_in_pieces;
    if (disk->directory)
        return fail(*disk->directory);
    auto const& written = kept.written.members;
    std::map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < written.size(); ++i)
        by_name.emplace(written[i].name, i);
    if (archive_member_count(archive) != written.size())
        return fail(CoreError::invalid_spec(fmt::format("{}: its central directory differs from what was written", archive_path.string())));
    for (auto& check : checks) {
        auto found = by_name.find(check.name);
        if (found == by_name.end()) {
            check.read.emplace(fail(CoreError::invalid_spec(fmt::format("{}: {} could not be read back (it is not a member that was written)", archive_path.string(), check.name))));
            continue;
        }
        if (auto const& failure = disk->members[found->second]) {
            check.read.emplace(fail(*failure));
            continue;
        }
        if (auto entry = check_entry(archive, archive_path, check, written[found->second])) {
            check.read.emplace(fail(std::move(*entry)));
            continue;
        }
        check.read = MemberDigest { written[found->second].size, {} };
    }
    // The members no check reads (the manifest) hold what was written too.
    for (std::size_t i = 0; i < written.size(); ++i)
        if (disk->members[i] && std::none_of(checks.begin(), checks.end(), [&](MemberCheck const& check) { return check.name == written[i].name; }))
            return fail(*disk->members[i]);
    return {};
}

// Reads every member not read yet back, largest first, on the calling thread with `archive` and on helper threads
// with archives of their own (a libzip handle is not shared between threads). A handle that cannot be opened
// leaves its share to the others.
void read_back_in_parallel(BackupArchive& archive, fs::path const& archive_path, std::vector<MemberCheck>& checks)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (!checks[i].read)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return checks[a].file->size > checks[b].file->size; });
    std::atomic<std::size_t> next { 0 };
    auto work = [&](BackupArchive& own) {
        WholeMemberInflater whole;
        for (std::size_t at; (at = next.fetch_add(1)) < order.size();)
            checks[order[at]].read = read_back(own, archive_path, checks[order[at]], whole);
    };
    std::size_t const helpers = std::min<std::size_t>(backup_worker_count(), order.size()) - std::min<std::size_t>(1, order.size());
    // The helpers' archives are opened here, one after another: opening reads the directory, whose DOS times
    // libzip converts through the C library's time zone state.
    std::vector<BackupArchive> archives;
    archives.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        auto own = archive.reopen(archive_path);
        if (!own)
            break;
        archives.push_back(std::move(*own));
    }
    std::vector<std::thread> threads;
    threads.reserve(archives.size());
    try {
        for (auto& own : archives)
            threads.emplace_back([&work, &own] { work(own); });
    } catch (std::system_error const&) {
        // Out of threads: the calling thread reads what the helpers that started do not.
    }
    work(archive);
    for (auto& thread : threads)
        thread.join();
}

} // namespace

CoreErrorOr<ArchiveVerification> verify_backup_archive(fs::path const& archive_path)
{
    return verify_backup_archive(archive_path, nullptr);
}

CoreErrorOr<ArchiveVerification> verify_backup_archive(fs::path const& archive_path, ReadBackIndex const* kept)
{
    auto archive = open_backup_archive(archive_path);
    if (!archive)
        return fail(std::move(archive).error());
    return verify_backup_archive(*archive, archive_path, kept);
}

CoreErrorOr<ArchiveVerification> verify_backup_archive(BackupArchive& opened, fs::path const& archive_path, ReadBackIndex const* kept, KeptReadBack use)
{
    auto* archive = &opened;
    auto manifest = read_backup_manifest(*archive, archive_path);
    if (!manifest)
        return fail(std::move(manifest).error());

    std::map<std::string, BackupFile const*> listed;
    for (auto const& file : manifest->files)
        if (!listed.emplace(file.path, &file).second)
            return fail(damaged(archive_path, fmt::format("{} lists {} twice", manifest_member, file.path)));

    // First the names, in the archive's order, up to the first that fails; then the members before it are read
    // back on every core; then the outcomes are taken in the archive's order, so the failure reported is the one
    // a walk from the first member would meet first.
    std::vector<MemberCheck> checks;
    std::optional<CoreError> name_failure;
    std::set<std::string> seen;
    std::uint64_t const count = archive_member_count(*archive);
    for (std::uint64_t index = 0; index < count && !name_failure; ++index) {
        auto name = archive_member_name(*archive, index, archive_path);
        if (!name) {
            name_failure = std::move(name).error();
            break;
        }
        if (is_skipped_member(*name))
            continue;
        auto entry = listed.find(*name);
        if (entry == listed.end())
            name_failure = damaged(archive_path, fmt::format("{} is in the archive but {} does not vouch for it", *name, manifest_member));
        else if (!seen.insert(*name).second)
            name_failure = damaged(archive_path, fmt::format("{} appears in the archive more than once", *name));
        else
            checks.push_back({ index, std::move(*name), entry->second, {} });
    }
    ArchiveVerification verified;
    // An archive creation just wrote is proven by the CRC-32 and size of what it wrote; any other by the SHA-256
    // its manifest records.
    bool const against_creation = kept && !kept->written.members.empty();
    if (against_creation) {
        if (auto read = read_back_against_creation(*archive, archive_path, checks, *kept, use, verified); !read)
            return read.error().is(CoreErrorKind::InvalidSpec) ? fail(CoreError::invalid_spec(read.error().message() + std::string(verification_failed)))
                                                               : fail(std::move(read).error());
    } else {
        read_back_in_parallel(*archive, archive_path, checks);
    }

    for (auto& check : checks) {
        BackupFile const& file = *check.file;
        auto& read = *check.read;
        if (!read) {
            if (read.error().is(CoreErrorKind::InvalidSpec))
                return fail(CoreError::invalid_spec(read.error().message() + std::string(verification_failed)));
            return fail(std::move(read).error());
        }
        if (against_creation && read->bytes != file.size)
            return fail(damaged(archive_path, fmt::format("{} does not match {} (expected {} bytes, read back {} bytes)", check.name, manifest_member, file.size, read->bytes)));
        if (!against_creation && (read->sha256 != file.sha256 || read->bytes != file.size))
            return fail(damaged(archive_path, fmt::format("{} does not match {} (expected sha256 {} of {} bytes, read back {} of {} bytes)",
                                                           check.name, manifest_member, file.sha256, file.size, read->sha256, read->bytes)));
        verified.bytes_verified += read->bytes;
        ++verified.files_verified;
    }
    if (name_failure)
        return fail(std::move(*name_failure));
    for (auto const& file : manifest->files)
        if (!seen.contains(file.path))
            return fail(damaged(archive_path, fmt::format("{} lists {} but the archive does not hold it", manifest_member, file.path)));
    return verified;
}

} // namespace ward::core::backup

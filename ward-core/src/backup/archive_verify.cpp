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
#include "backup/segmented_read_back.h"
#include "backup/whole_member_inflate.h"
#include "backup/worker_count.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view verification_failed = "; the archive failed verification and cannot be relied on";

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

// Reads the large members creation kept pieces of, one after another, each on every core; answers how many.
std::uint32_t read_back_in_pieces(BackupArchive& archive, fs::path const& archive_path, std::vector<MemberCheck>& checks, ReadBackIndex const* kept)
{
    unsigned const threads = backup_worker_count();
    if (!kept || threads < 2)
        return 0;
    std::uint32_t read = 0;
    for (auto& check : checks) {
        auto found = kept->members.find(check.name);
        if (found == kept->members.end() || found->second.segments.size() < 2)
            continue;
        check.read = read_member_in_segments(archive, check.index, check.name, archive_path, found->second, threads);
        ++read;
    }
    return read;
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

CoreErrorOr<ArchiveVerification> verify_backup_archive(BackupArchive& opened, fs::path const& archive_path, ReadBackIndex const* kept)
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
    verified.members_in_pieces = read_back_in_pieces(*archive, archive_path, checks, kept);
    read_back_in_parallel(*archive, archive_path, checks);

    for (auto& check : checks) {
        BackupFile const& file = *check.file;
        auto& read = *check.read;
        if (!read) {
            if (read.error().is(CoreErrorKind::InvalidSpec))
                return fail(CoreError::invalid_spec(read.error().message() + std::string(verification_failed)));
            return fail(std::move(read).error());
        }
        if (read->sha256 != file.sha256 || read->bytes != file.size)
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

#include <ward/core/backup/archive_verify.h>

#include <fmt/format.h>
#include <map>
#include <set>
#include <string>
#include <ward/core/backup/archive_format.h>
#include "backup/member_reader.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view verification_failed = "; the archive failed verification and cannot be relied on";

CoreError damaged(fs::path const& archive, std::string reason)
{
    return CoreError::invalid_spec(fmt::format("{}: {}{}", archive.string(), reason, verification_failed));
}

} // namespace

CoreErrorOr<ArchiveVerification> verify_backup_archive(fs::path const& archive_path)
{
    auto archive = open_backup_archive(archive_path);
    if (!archive)
        return fail(std::move(archive).error());
    auto manifest = read_backup_manifest(*archive, archive_path);
    if (!manifest)
        return fail(std::move(manifest).error());

    std::map<std::string, BackupFile const*> listed;
    for (auto const& file : manifest->files)
        if (!listed.emplace(file.path, &file).second)
            return fail(damaged(archive_path, fmt::format("{} lists {} twice", manifest_member, file.path)));

    ArchiveVerification verified;
    std::set<std::string> seen;
    std::uint64_t const count = archive_member_count(*archive);
    for (std::uint64_t index = 0; index < count; ++index) {
        auto name = archive_member_name(*archive, index, archive_path);
        if (!name)
            return fail(std::move(name).error());
        if (is_skipped_member(*name))
            continue;
        auto entry = listed.find(*name);
        if (entry == listed.end())
            return fail(damaged(archive_path, fmt::format("{} is in the archive but {} does not vouch for it", *name, manifest_member)));
        if (!seen.insert(*name).second)
            return fail(damaged(archive_path, fmt::format("{} appears in the archive more than once", *name)));
        BackupFile const& file = *entry->second;
        auto limit = file.size == UINT64_MAX ? file.size : file.size + 1;
        auto read = read_member_digest(*archive, index, *name, archive_path, limit, {});
        if (!read) {
            if (read.error().is(CoreErrorKind::InvalidSpec))
                return fail(CoreError::invalid_spec(read.error().message() + std::string(verification_failed)));
            return fail(std::move(read).error());
        }
        if (read->sha256 != file.sha256 || read->bytes != file.size)
            return fail(damaged(archive_path, fmt::format("{} does not match {} (expected sha256 {} of {} bytes, read back {} of {} bytes)",
                                                           *name, manifest_member, file.sha256, file.size, read->sha256, read->bytes)));
        verified.bytes_verified += read->bytes;
        ++verified.files_verified;
    }
    for (auto const& file : manifest->files)
        if (!seen.contains(file.path))
            return fail(damaged(archive_path, fmt::format("{} lists {} but the archive does not hold it", manifest_member, file.path)));
    return verified;
}

} // namespace ward::core::backup

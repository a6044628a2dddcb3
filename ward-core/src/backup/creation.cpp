// Backup creation: find the world, claim a name, collect and check the members, deflate them on every core and
// digest them onto the working file, add the manifest, flush it while reading it back, and rename into place only
// when whole and not cancelled.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/member_names.h>
#include <ward/core/hash/sha256.h>
#include <ward/core/paths/pinned_tree.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/quote.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include "backup/archive_write_failure.h"
#include "backup/deflated_zip_writer.h"
#include "backup/disk_read_back.h"
#include "backup/member_deflation.h"
#include "backup/worker_count.h"
#include "backup/log_target.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

// The world directory of backup_save_games_root, or the refusal of backup creation.
CoreErrorOr<fs::path> find_world_to_back_up(fs::path const& install_dir)
{
    auto root = save::backup_save_games_root(install_dir);
    auto scanned = save::scan_world_dirs(root);
    if (!scanned)
        return fail(CoreError::invalid_spec(fmt::format("no world to back up: cannot list {} ({}); Pal/Saved/SaveGames/0/<GUID>/ only appears at the server's first save",
                                                          shown_path(root), CoreError::io(scanned.error()).message())));
    if (scanned->empty())
        return fail(CoreError::invalid_spec(fmt::format("no world to back up: {} holds no world directory; it only appears at the server's first save", shown_path(root))));
    if (scanned->size() > 1) {
        std::string names;
        for (auto const& path : *scanned)
            names += (names.empty() ? "" : ", ") + shown_path(path.filename());
        return fail(CoreError::invalid_spec(fmt::format("refusing to back up: {} holds {} world directories ({}); exactly one is expected", shown_path(root), scanned->size(), names)));
    }
    return scanned->front();
}

// A slug names a folder under the backup root; one that could name anything else is refused.
CoreErrorOr<void> check_slug(std::string_view slug)
{
    if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string_view::npos || slug.find('\0') != std::string_view::npos)
        return fail(CoreError::invalid_spec(fmt::format("refusing to back up: the instance slug {} cannot name a folder under the backup root", quote_text(slug))));
    return {};
}

struct ClaimedName {
    fs::path final_path;
    fs::path working_path;
    int fd { -1 };
};

// Names are probed and the working file made in the held folder, never through a link planted under the name.
CoreErrorOr<ClaimedName> claim_archive_name(HeldBackupFolder const& folder, std::string const& base, InstanceId const& instance_id)
{
    for (unsigned n = 1; n <= max_name_suffix; ++n) {
        fs::path final_path = folder.path() / archive_file_name(base, n);
        struct stat info {};
        if (::fstatat(folder.fd(), final_path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        fs::path working = archive_working_path(final_path, instance_id);
        // The archive holds the server's settings, passwords included: owner only.
        int fd = ::openat(folder.fd(), working.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return ClaimedName { std::move(final_path), std::move(working), fd };
        if (errno != EEXIST)
            return fail(CoreError::io_errno(errno));
    }
    return fail(save::io_error_from_string(fmt::format("no free archive name left for {} under {}", base, folder.path().string())));
}

CoreErrorOr<void> verify_member_trees(std::vector<ArchiveMember> const& members)
{
    paths::PinnedTree const* last = nullptr;
    for (auto const& member : members) {
        if (member.tree.get() == last)
            continue;
        last = member.tree.get();
        if (auto held = last->verify_folders(); !held)
            return fail(paths::tree_fault_error(last->root(), held.error(), backup_tree_words));
    }
    return {};
}

// The refusal of a manifest larger than every reader of an archive accepts: the archive's own read-back would
// refuse it after the whole world was written, and no restore could read it.
CoreError manifest_over_cap(fs::path const& world, std::size_t files, std::size_t bytes)
{
    return CoreError::invalid_spec(fmt::format(
        "refusing to back up {}: the archive would hold {} files, and the {} listing them would be {} bytes, larger than the {}-byte cap "
        "at which the archive's own read-back and every restore refuse it. Move files the server does not need out of the world "
        "folder, and take the backup again",
        shown_path(world), files, manifest_member, bytes, manifest_read_cap));
}

// The manifest's exact size for the members as the walk found them (a digest is always 64 hex digits), so an
// archive that could never be read back is refused before any of it is written.
CoreErrorOr<void> check_manifest_fits(BackupManifest planned, std::vector<ArchiveMember> const& members, fs::path const& world)
{
    planned.files.clear();
    planned.files.reserve(members.size());
    for (auto const& member : members)
        planned.files.push_back({ member.name, member.tree->entries()[member.entry].size(), std::string(64, '0') });
    auto json = write_manifest_json(planned);
    if (!json)
        return fail(std::move(json).error());
    if (json->size() > manifest_read_cap)
        return fail(manifest_over_cap(world, members.size(), json->size()));
    return {};
}

void remove_working_file(HeldBackupFolder const& folder, fs::path const& working, std::string_view warning)
{
    if (auto removed = folder.remove(working.filename().string()); !removed)
        rt::log::warn(log_target, warning, { { "part", working.string() }, { "cleanup", removed.error().message() } });
}

} // namespace

CoreErrorOr<void> check_backup_cancelled(std::atomic<bool> const& cancel)
{
    if (cancel.load())
        return fail(CoreError::cancelled("the backup was cancelled while it was being written; nothing was renamed into place"));
    return {};
}

CoreErrorOr<void> refuse_archive_reparse_point(fs::path const& path)
{
    auto special = save::is_link_or_mount_point(path);
    if (!special)
        return fail(CoreError::io(special.error()));
    if (*special)
        return fail(CoreError::invalid_spec(fmt::format("{} is a junction, mount point, or symlink; refusing to archive data outside the instance tree", shown_path(path))));
    return {};
}

CoreErrorOr<void> collect_archive_members(fs::path const& root, std::string_view prefix, std::vector<std::string> const& exclusions,
                                      std::vector<ArchiveMember>& members)
{
    if (auto refused = refuse_archive_reparse_point(root); !refused)
        return fail(std::move(refused).error());
    auto opened = paths::PinnedTree::open(root);
    if (!opened)
        return fail(paths::tree_fault_error(root, opened.error(), backup_tree_words));
    auto tree = std::make_shared<paths::PinnedTree>(std::move(*opened));
    std::optional<CoreError> refusal;
    auto const leave_out = [&](std::string_view relative, unsigned depth) {
        if (depth != 0 || std::find(exclusions.begin(), exclusions.end(), relative) == exclusions.end())
            return false;
        rt::log::debug(log_target, "excluded from the archive", { { "path", shown_path(root / relative) } });
        return true;
    };
    auto const visit = [&](paths::TreeEntry const& entry, int) {
        if (is_valid_utf8(entry.name))
            return paths::Visit::Take;
        refusal = CoreError::invalid_spec(fmt::format(
            "{}: filename is not valid UTF-8; refusing to archive it (the archive member name must exactly reproduce the on-disk name so a restore recreates the same file)",
            shown_path(root / entry.relative)));
        return paths::Visit::Stop;
    };
    if (auto walked = tree->walk(visit, paths::MountPoints::Refuse, leave_out); !walked) {
        if (refusal)
            return fail(std::move(*refusal));
        return fail(paths::tree_fault_error(root, walked.error(), backup_tree_words));
    }
    auto const& entries = tree->entries();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == paths::TreeEntryKind::File)
            members.push_back({ root / entries[i].relative, std::string(prefix) + "/" + entries[i].relative, tree, i });
    return {};
}

CoreErrorOr<void> check_restorable_member_names(std::vector<ArchiveMember> const& members)
{
    std::map<std::string, ArchiveMember const*> folded;
    for (auto const& member : members) {
        if (auto reason = archive_member_name_refusal(member.name))
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: refusing to back up this file, because a restore refuses its archive member name {}: {}. Rename it or move it out of the server's folders, and take the backup again",
                shown_path(member.source), quote_text(member.name), *reason)));
        std::string key;
        icu::UnicodeString::fromUTF8(member.name).foldCase().toUTF8String(key);
        auto [it, inserted] = folded.emplace(std::move(key), &member);
        if (!inserted)
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: refusing to back up this file, because its archive member name {} differs from {} only in letter case, and a restore onto a file system that ignores case would write both to one file. Rename one of them, and take the backup again",
                shown_path(member.source), quote_text(member.name), quote_text(it->second->name))));
    }
    return {};
}

CoreErrorOr<BackupInfo> create_backup_archive(BackupInstance const& instance, std::optional<std::uint64_t> buildid, fs::path const& backup_root,
                                          std::atomic<bool> const& cancel, BackupCreationOptions const& options)
{
    auto world = find_world_to_back_up(instance.install_dir);
    if (!world)
        return fail(std::move(world).error());
    if (auto slug_ok = check_slug(instance.slug); !slug_ok)
        return fail(std::move(slug_ok).error());
    fs::path config = save::server_config_dir(instance.install_dir, options.platform);
    // The archives hold the admin password and are what a restore puts live: the folders are the operator's alone,
    // and the one judged is the one written to.
    auto held = hold_backup_folder(backup_root, instance.slug, MissingFolder::Create);
    if (!held)
        return fail(std::move(held).error());
    auto const shared_folder = std::make_shared<HeldBackupFolder const>(std::move(**held));
    HeldBackupFolder const& folder = *shared_folder;

    FileTime now = options.now ? *options.now : save::now_file_time();
    std::string base = archive_base_name(instance.slug, save::format_utc_stamp(now), buildid, instance.id);
    auto claimed = claim_archive_name(folder, base, instance.id);
    if (!claimed)
        return fail(std::move(claimed).error());
    fs::path const working = claimed->working_path;
    int fd = claimed->fd;

    auto kept = std::make_shared<ReadBackIndex>();
    // Everything from here to the flush writes the working file; any failure removes it.
    auto write_all = [&]() -> CoreErrorOr<BackupManifest> {
        struct stat config_info {};
        bool has_config = ::stat(config.c_str(), &config_info) == 0 && S_ISDIR(config_info.st_mode);
        auto world_name = save::final_component_string(*world);
        if (!world_name)
            return fail(std::move(world_name).error());
        if (!save::validate_world_guid(*world_name, *world))
            rt::log::warn(log_target, "this world directory is not named as a 32-character hex GUID; the archive can be taken but a restore will refuse it",
                          { { "world", shown_path(*world) } });

        std::vector<ArchiveMember> members;
        if (auto collected = collect_archive_members(*world, "world", { "backup", "WorldOption.sav" }, members); !collected)
            return fail(std::move(collected).error());
        if (has_config) {
            if (auto collected = collect_archive_members(config, "config", {}, members); !collected)
                return fail(std::move(collected).error());
        } else {
            rt::log::warn(log_target, "no server config directory to back up; the world is archived without it");
        }
        std::sort(members.begin(), members.end(), [](ArchiveMember const& a, ArchiveMember const& b) { return a.name < b.name; });
        if (auto restorable = check_restorable_member_names(members); !restorable)
            return fail(std::move(restorable).error());

        BackupManifest manifest;
        manifest.schema_version = 1;
        manifest.slug = instance.slug;
        manifest.instance_id = instance.id;
        manifest.world_guid = *world_name;
        manifest.buildid = buildid;
        manifest.created_utc_ms = filetime_to_unix_ms(now);
        if (auto fits = check_manifest_fits(manifest, members, *world); !fits)
            return fail(std::move(fits).error());

        auto writer = DeflatedZipWriter::over(fd, working);
        if (!writer)
            return fail(std::move(writer).error());
        unsigned const threads = options.threads ? options.threads : backup_worker_count();
        // The members are read back from the disk as they settle, while the rest is written. The read-back keeps
        // the disk's pace on half the threads: on all of them it took turns on the cores with creation's threads,
        // which cost CPU and saved no time. The calling thread joins it once creation is done.
        unsigned const reading_threads = std::max(1U, threads / 2);
        DiskReadBackRun reading(fd, claimed->final_path, reading_threads, options.on_finished ? ReadsStart::AtFinish : ReadsStart::AtOnce,
                                writer->writes_around_cache() ? ArchiveWrites::AroundCache : ArchiveWrites::ThroughCache);
        MemberDeflation how { threads, options.on_member, kept.get(), &reading };
        auto files = write_members(*writer, members, cancel, how);
        if (!files)
            return fail(std::move(files).error());
        manifest.files = std::move(*files);
        // A folder swapped for a link after its last file was read: the archive holds only what was there before,
        // yet the tree it describes is not the one that was walked.
        if (auto unchanged = verify_member_trees(members); !unchanged)
            return fail(std::move(unchanged).error());
        auto json = write_manifest_json(manifest);
        if (!json)
            return fail(std::move(json).error());
        // A file that grew while it was read can lengthen its size's digits past what the walk measured.
        if (json->size() > manifest_read_cap)
            return fail(manifest_over_cap(*world, manifest.files.size(), json->size()));
        auto const* json_bytes = reinterpret_cast<unsigned char const*>(json->data());
        if (auto written = write_small_member(*writer, std::string(manifest_member), { json_bytes, json->size() }); !written)
            return fail(std::move(written).error());
        if (auto finished = writer->finish(); !finished)
            return fail(std::move(finished).error());
        kept->written = writer->take_written();
        if (options.on_finished)
            options.on_finished();
        // What is left is read back beside the flush; what was found waits for the read-back of the new archive
        // (verify_new_archive) to report it.
        auto flushed = reading.finish(*kept, [fd]() -> CoreErrorOr<void> {
            if (::fsync(fd) != 0)
                return fail(CoreError::io_errno(errno));
            return {};
        });
        if (!flushed)
            return fail(std::move(flushed).error());
        kept->beside_flush = std::move(*flushed);
        return manifest;
    };
    auto manifest = write_all();
    struct stat written {};
    std::uint64_t const archive_bytes = ::fstat(fd, &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
    int close_result = ::close(fd);
    int close_errno = errno;
    if (manifest && close_result != 0)
        manifest = fail(CoreError::io_errno(close_errno));
    if (!manifest) {
        remove_working_file(folder, working, "could not remove the partial archive");
        return fail(archive_write_failure(std::move(manifest).error(), folder.path()));
    }
    if (auto checked = check_backup_cancelled(cancel); !checked) {
        remove_working_file(folder, working, "could not remove the cancelled archive");
        return fail(std::move(checked).error());
    }
    if (::renameat(folder.fd(), working.filename().c_str(), folder.fd(), claimed->final_path.filename().c_str()) != 0) {
        auto failure = CoreError::io_errno(errno);
        remove_working_file(folder, working, "could not remove the unnameable archive");
        return fail(std::move(failure));
    }
    (void)::fsync(folder.fd());
    // The read-back's outcome stands for the file as it is now, renamed into place; a later change to it (or
    // another file under the name) is read again.
    struct stat placed {};
    if (kept->beside_flush
        && (::fstatat(folder.fd(), claimed->final_path.filename().c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || placed.st_dev != kept->beside_flush->device
            || placed.st_ino != kept->beside_flush->inode)) {
        kept->beside_flush.reset();
    } else if (kept->beside_flush) {
        kept->beside_flush->changed = placed.st_ctim;
        kept->beside_flush->size = placed.st_size;
    }

    auto info = backup_info_from_manifest(claimed->final_path, *manifest, archive_bytes);
    info.read_back = std::move(kept);
    info.folder = shared_folder;
    rt::log::info(log_target, "backup written", { { "archive", claimed->final_path.string() }, { "files", info.file_count }, { "bytes", info.archive_bytes }, { "world_guid", escape_controls(info.world_guid) } });
    return info;
}

} // namespace ward::core::backup

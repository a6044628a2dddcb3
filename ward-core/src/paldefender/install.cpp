// Installing the plug-in's two DLLs from an archive, with a journal of what each file did so that a failure puts
// every touched file back, newest first.

#include <ward/core/paldefender/engine.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/hash/sha256.h>
#include <ward/core/paldefender/install_record.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/rt/unique_fd.h>
#include "paldefender/archive_entries.h"
#include "paldefender/plugin_files.h"

namespace ward::core::paldefender {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view install_log_target = "ward_core::paldefender::install";
constexpr std::size_t copy_chunk = 8192;

// Atomic, so installs running at once in this process still draw different numbers for
// fresh_stash_path.
std::atomic<std::uint64_t> stash_counter { 0 };

// One target of the install: where the previous file went, and whether that copy is the backup (and stays).
struct JournalRecord {
    fs::path target;
    // Empty when the target did not exist, in which case a rollback only deletes what was written.
    std::optional<fs::path> moved_to;
    bool keep { false };
};

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The suffix follows the whole file name, extension included. The uninstall builds the same path
// to find the backup, so the two must change together.
fs::path backup_path_of(fs::path const& target) { return fs::path(target.string() + std::string(backup_suffix)); }

// Process id plus counter keeps names apart between and within processes. The stash sits beside
// its target, so moving it there and back stays within one folder.
fs::path fresh_stash_path(fs::path const& target)
{
    return fs::path(fmt::format("{}.paldefender-stash.{}.{}", target.string(), ::getpid(), stash_counter.fetch_add(1)));
}

struct WrittenFile {
    bool replaced { false };
    std::string sha256;
};

// The engine writes only into the install: a link at a name it writes, or at a folder on the way, is refused.
CoreErrorOr<void> refuse_link_at(fs::path const& path)
{
    struct stat info {};
    // lstat examines the link itself, where stat would report what it points to. A missing name
    // cannot be a link and passes; any other error refuses.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(CoreError::io(fmt::format("could not examine {}: {}", path.string(), std::strerror(errno)), errno));
    }
    if (S_ISLNK(info.st_mode))
        return fail(CoreError::invalid_spec(fmt::format("{} is a junction or symlink; refusing to write PalDefender's files through it", path.string())));
    return {};
}

// Checks each step under install_dir in turn: for install_dir/a/b that is a, then a/b. install_dir
// itself and what lies above it are not examined.
CoreErrorOr<void> refuse_links_below(fs::path const& install_dir, fs::path const& folder)
{
    fs::path at = install_dir;
    for (auto const& component : folder.lexically_relative(install_dir)) {
        at /= component;
        if (auto refused = refuse_link_at(at); !refused)
            return refused;
    }
    return {};
}

// Moves an existing target aside, journals it, then extracts the entry under the freed name while
// hashing it. After a failure the new file may be half written and the old one elsewhere, so the
// caller must run roll_back with the same journal.
CoreErrorOr<WrittenFile> install_one_file(zip_t* archive, ArchiveEntry const& entry, fs::path const& target, std::vector<JournalRecord>& journal,
                                          std::string_view archive_label, InstallRecord const& ours, PluginFileOps const& ops)
{
    JournalRecord record { target, std::nullopt, false };
    if (exists_following_links(target)) {
        auto const backup = backup_path_of(target);
        auto const name = target.filename().string();
        // A file that cannot be hashed, or that changed since the install recorded it, does not
        // count as ours.
        auto const recorded = ours.find(name);
        // NB: our own earlier copy is never the "original": a backup holds the file from before the first install.
        bool const is_ours = recorded != ours.end() && file_sha256(target) == recorded->second;
        // Our own copy, or a file found while a backup already exists, goes to a stash that is
        // deleted on success. Any other file becomes the backup. So if something overwrites our
        // DLL after the first install, the earlier backup still wins.
        if (is_ours || exists_following_links(backup)) {
            auto stash = fresh_stash_path(target);
            if (auto ec = ops.rename(target, stash))
                return fail(CoreError::io(ec));
            if (!is_ours) {
                rt::log::info(install_log_target, "a pre-PalDefender backup already exists; keeping it and discarding the previously installed file instead",
                         { { "dest", target.string() }, { "backup", backup.string() } });
            }
            record.moved_to = std::move(stash);
        } else {
            if (auto ec = ops.rename(target, backup))
                return fail(CoreError::io(ec));
            record.moved_to = backup;
            record.keep = true;
        }
    }
    // Journalled before the new file is created, so that roll_back also covers a failure while
    // opening, writing or hashing. Without a moved file the record still matters: it gets the
    // partial target deleted.
    journal.push_back(record);

    std::unique_ptr<zip_file_t, EntryCloser> member { zip_fopen_index(archive, entry.index, 0) };
    if (!member)
        return fail(zip_failure(zip_get_error(archive), archive_label));
    // The name was moved aside above (or was never there): a link planted since is refused, never written through.
    rt::UniqueFd out { ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) };
    if (!out)
        return fail(CoreError::io(fmt::format("could not create {}: {}", target.string(), std::strerror(errno)), errno));

    auto digest = Sha256::create();
    if (!digest)
        return fail(std::move(digest).error());
    std::array<unsigned char, copy_chunk> buffer;
    // Asks for one byte beyond the declared size, to catch an entry that holds more. With 10000
    // declared the limit is 10001: full reads ask for 8192, then 1809; 1808 come back, the next
    // read gives 0, and copied equals 10000. A longer entry reaches 10001 and is refused without
    // being unpacked further.
    std::uint64_t const limit = entry.declared_size + 1;
    std::uint64_t copied = 0;
    while (copied < limit) {
        auto want = std::min<std::uint64_t>(buffer.size(), limit - copied);
        zip_int64_t n = zip_fread(member.get(), buffer.data(), want);
        if (n < 0)
            return fail(zip_failure(zip_file_get_error(member.get()), archive_label));
        if (n == 0)
            break;
        // write may accept fewer bytes than offered, so the rest is offered again starting at
        // done.
        for (zip_int64_t done = 0; done < n;) {
            auto w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail(CoreError::io(fmt::format("could not write {}: {}", target.string(), std::strerror(errno)), errno));
            done += w;
        }
        if (auto hashed = digest->update(std::span(buffer.data(), static_cast<std::size_t>(n))); !hashed)
            return fail(std::move(hashed).error());
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied != entry.declared_size) {
        return fail(CoreError::invalid_spec(fmt::format(
            "{}: the entry for {} declared {} bytes but decompressed to at least {}; refusing an archive whose sizes do not add up. Nothing was kept.",
            archive_label, target.filename().string(), entry.declared_size, copied)));
    }
    // Contents are forced to disk before the install record is written, so the record does not get
    // ahead of the data it describes.
    if (::fsync(out.get()) != 0)
        return fail(CoreError::io(fmt::format("could not flush {}: {}", target.string(), std::strerror(errno)), errno));
    auto sum = digest->finish_hex();
    if (!sum)
        return fail(std::move(sum).error());
    return WrittenFile { record.moved_to.has_value(), std::move(*sum) };
}

// Undoes the journal as far as it can: failures are logged and the loop goes on, so one stuck file
// does not keep the others from being restored.
void roll_back(std::vector<JournalRecord> const& journal, PluginFileOps const& ops)
{
    for (auto record = journal.rbegin(); record != journal.rend(); ++record) {
        std::error_code ec;
        // The new file goes first, to free the name for the rename below. symlink_status also sees
        // a dangling link.
        if (fs::exists(fs::symlink_status(record->target, ec))) {
            if (!fs::remove(record->target, ec) && ec) {
                rt::log::warn(install_log_target, "could not remove a partially written file while rolling back a failed install",
                         { { "path", record->target.string() }, { "error", ec.message() } });
            }
        }
        if (record->moved_to) {
            if (auto failed = ops.rename(*record->moved_to, record->target)) {
                rt::log::error(install_log_target, "could not restore the file this install moved aside; it must be renamed back by hand",
                          { { "path", record->target.string() }, { "stash", record->moved_to->string() }, { "error", failed.message() } });
            }
        }
    }
}

} // namespace

PluginFileOps real_plugin_file_ops()
{
    return PluginFileOps { [](fs::path const& from, fs::path const& to) { return rt::rename_no_replace(from, to); } };
}

// The order keeps failures cheap: open the archive, find both entries, vet the folders, and only
// then touch the DLLs. From the first install_one_file on, a failure rolls the journal back;
// folders created on the way stay.
CoreErrorOr<InstallReport> install_paldefender(int archive_fd, std::string_view archive_label, fs::path const& install_dir, PluginFileOps const& ops)
{
    // libzip gets a duplicate, because closing the stream closes its descriptor while archive_fd
    // remains the caller's. The two share one file offset.
    int const copy = ::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(CoreError::io_errno(errno));
    zip_error_t open_error;
    zip_error_init(&open_error);
    FILE* stream = ::fdopen(copy, "rb");
    if (!stream) {
        int const saved = errno;
        ::close(copy);
        return fail(CoreError::io_errno(saved));
    }
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &open_error);
    if (!source) {
        // The source takes over the stream only when its creation succeeds; until then it is
        // closed here.
        std::fclose(stream);
        auto failure = zip_failure(&open_error, archive_label);
        zip_error_fini(&open_error);
        return fail(std::move(failure));
    }
    std::unique_ptr<zip_t, ZipCloser> archive { zip_open_from_source(source, ZIP_RDONLY, &open_error) };
    if (!archive) {
        // A failed open leaves the source with the caller, while a successful one hands it to the
        // archive.
        zip_source_free(source);
        auto failure = zip_failure(&open_error, archive_label);
        zip_error_fini(&open_error);
        return fail(std::move(failure));
    }
    zip_error_fini(&open_error);

    auto d3d9 = find_archive_entry(archive.get(), d3d9_dll, archive_label);
    if (!d3d9)
        return fail(std::move(d3d9).error());
    auto plugin = find_archive_entry(archive.get(), paldefender_dll, archive_label);
    if (!plugin)
        return fail(std::move(plugin).error());

    auto const win64 = win64_dir(install_dir);
    std::error_code ec;
    // Parts that do not exist yet pass here; this first look keeps create_directories from making
    // folders through a link.
    if (auto refused = refuse_links_below(install_dir, win64); !refused)
        return fail(std::move(refused).error());
    fs::create_directories(win64, ec);
    if (ec)
        return fail(CoreError::io(ec));
    // Again once made: a folder made by someone else in the meantime is judged as it stands.
    if (auto refused = refuse_links_below(install_dir, win64); !refused)
        return fail(std::move(refused).error());
    for (auto const name : { d3d9_dll, paldefender_dll })
        if (auto refused = refuse_link_at(win64 / std::string(name)); !refused)
            return fail(std::move(refused).error());

    // These digests tell our earlier copies from the server's files. They are read before the new
    // record takes the old one's place.
    auto const ours = read_install_record(win64);
    std::vector<JournalRecord> journal;
    InstallReport report;
    InstallRecord written;
    std::array<std::pair<std::string_view, ArchiveEntry const*>, 2> const files { { { d3d9_dll, &*d3d9 }, { paldefender_dll, &*plugin } } };
    for (auto const& [name, entry] : files) {
        auto one = install_one_file(archive.get(), *entry, win64 / std::string(name), journal, archive_label, ours, ops);
        if (!one) {
            roll_back(journal, ops);
            return fail(std::move(one).error());
        }
        report.installed.emplace_back(name);
        if (one->replaced)
            report.replaced.emplace_back(name);
        written.emplace(std::string(name), std::move(one->sha256));
    }
    // A failure here still undoes everything: without a record the next install could not
    // recognise these files and might keep them as the backup.
    if (auto recorded = write_install_record(win64, written); !recorded) {
        roll_back(journal, ops);
        return fail(std::move(recorded).error());
    }

    // Only now are the stashes expendable, since no rollback can follow. Failing to delete one is
    // logged and the install still counts as done.
    for (auto const& record : journal) {
        if (!record.moved_to || record.keep)
            continue;
        if (!fs::remove(*record.moved_to, ec) && ec) {
            rt::log::warn(install_log_target, "could not remove the copy of the previously installed file; it is litter, not a backup, and can be deleted",
                     { { "stash", record.moved_to->string() }, { "error", ec.message() } });
        }
    }
    return report;
}

} // namespace ward::core::paldefender

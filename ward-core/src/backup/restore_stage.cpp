// Staging a restore: the manifest's own refusals first, then the walk over the central directory through the name
// rules and the manifest (still no member byte read), then the members on a few worker threads, one per core at
// most, each through its own handle of the archive and one streaming read that writes, digests and counts at once.
// The first failure stops every worker at its next chunk; the caller then removes the whole staging folder.
//
// A member's file is reached from the staging folder one component at a time with openat(O_NOFOLLOW|O_DIRECTORY)
// and created with O_CREAT|O_EXCL|O_NOFOLLOW under its parent, so a link planted inside staging while the restore
// runs is refused where it stands and never written through: there is no gap between a check and its use. Once
// every member is written, one syncfs of the staging folder's file system puts them all on the disk and answers
// any write that failed there since staging began; staging succeeds only then.

#include <ward/core/backup/restore.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <unordered_map>
#include <ward/core/backup/member_names.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>
#include <ward/rt/unique_fd.h>
#include "backup/member_reader.h"
#include "backup/whole_member_inflate.h"
#include "backup/log_target.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view legacy_world_option = "world/WorldOption.sav";
constexpr off_t writeback_step = 8 << 20;

std::string full_lower_case(std::string const& text)
{
    std::string lowered;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    return lowered;
}

CoreErrorOr<std::uint64_t> check_manifest(fs::path const& archive, std::vector<BackupFile> const& files)
{
    std::set<std::string_view> paths;
    for (auto const& file : files)
        paths.insert(file.path);
    if (paths.size() < files.size())
        return fail(CoreError::invalid_spec(fmt::format("{}: the manifest lists the same path twice", shown_path(archive))));

    std::unordered_map<std::string, std::string_view> lowered;
    for (auto const& file : files) {
        auto [earlier, inserted] = lowered.emplace(full_lower_case(file.path), file.path);
        if (!inserted)
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: {} and {} differ only in letter case; Windows would collapse them into one file, so what was verified is not what would be restored — refusing to restore",
                shown_path(archive), escape_controls(earlier->second), escape_controls(file.path))));
    }

    std::uint64_t total = 0;
    for (auto const& file : files) {
        if (file.size > restore_file_cap)
            return fail(CoreError::invalid_spec(fmt::format("{}: {} says {} holds {} bytes, past the {}-byte per-file restore cap; refusing to restore",
                                                            shown_path(archive), manifest_member, escape_controls(file.path), file.size, restore_file_cap)));
        if (file.size > restore_total_cap - total)
            return fail(CoreError::invalid_spec(fmt::format("{}: {} describes more than the {}-byte restore cap in total; refusing to restore",
                                                            shown_path(archive), manifest_member, restore_total_cap)));
        total += file.size;
    }
    return total;
}

CoreError link_refusal(fs::path const& prefix)
{
    return CoreError::invalid_spec(fmt::format("{} is a junction or symlink; refusing to write through it", shown_path(prefix)));
}

// A name that could not be opened as a folder or created as a file: a link is refused by name, anything else is
// the system's error.
CoreError refusal_at(int parent, std::string const& component, fs::path const& prefix, int saved_errno)
{
    struct stat info {};
    if (::fstatat(parent, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return link_refusal(prefix);
    return CoreError::io_errno(saved_errno);
}

// The archived configuration holds the admin password: its folders and files are the operator's alone, here and
// where the commit puts them.
struct MemberModes {
    mode_t folder;
    mode_t file;
};
constexpr MemberModes world_modes { 0755, 0644 };
constexpr MemberModes config_modes { 0700, 0600 };

// Walks from the staging folder to the member's parent, making each folder; answers the open parent.
CoreErrorOr<rt::UniqueFd> open_member_parent(int staging_fd, fs::path const& staging, std::vector<std::string> const& components, mode_t folder_mode)
{
    int const dup = ::fcntl(staging_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return fail(CoreError::io_errno(errno));
    rt::UniqueFd parent { dup };
    fs::path prefix = staging;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        auto const& component = components[i];
        prefix /= component;
        if (::mkdirat(parent.get(), component.c_str(), folder_mode) != 0 && errno != EEXIST)
            return fail(CoreError::io_errno(errno));
        int next = ::openat(parent.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail(refusal_at(parent.get(), component, prefix, errno));
        parent = rt::UniqueFd { next };
    }
    return parent;
}

CoreErrorOr<void> write_all(int fd, std::span<unsigned char const> chunk)
{
    while (!chunk.empty()) {
        auto n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::io_errno(errno));
        }
        chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::vector<std::string> split_components(std::string_view name)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        auto slash = name.find('/', start);
        components.emplace_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return components;
        start = slash + 1;
    }
}

// One file member to stage, as the walk over the central directory found it.
struct StagedMember {
    std::uint64_t index { 0 };
    std::string name;
    BackupFile const* file { nullptr };
};

// Every refusal that needs no member byte, in archive order, before any file is written: the names, links,
// prefixes, the manifest's listing, repeats and the declared total. Answers the file members to stage.
CoreErrorOr<std::vector<StagedMember>> plan_members(BackupArchive& archive, fs::path const& archive_path, std::vector<BackupFile> const& files,
                                                    std::uint64_t declared)
{
    std::map<std::string_view, BackupFile const*> listed;
    for (auto const& file : files)
        listed.emplace(file.path, &file);
    std::uint64_t remaining = declared;
    std::set<std::string> seen;
    std::vector<StagedMember> members;
    std::uint64_t const count = archive_member_count(archive);
    for (std::uint64_t index = 0; index < count; ++index) {
        auto name = archive_member_name(archive, index, archive_path);
        if (!name)
            return fail(std::move(name).error());
        if (is_skipped_member(*name))
            continue;
        if (auto reason = archive_member_name_refusal(*name))
            return fail(CoreError::invalid_spec(fmt::format("{}: refusing to extract {}: {}", shown_path(archive_path), escape_controls(*name), *reason)));
        // Staged as a plain file it would hold the link's target, and a member beneath it would fail on it.
        if (archive_member_is_link(archive, index))
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: refusing to extract {}: it is a symbolic link, and a backup holds only files and folders; nothing has been restored", shown_path(archive_path), escape_controls(*name))));
        if (!name->starts_with(world_member_prefix) && !name->starts_with(config_member_prefix))
            return fail(CoreError::invalid_spec(fmt::format("{}: unexpected archive member {}; a backup holds only {}/, {}/ and {}", shown_path(archive_path), escape_controls(*name),
                                                            "world", "config", manifest_member)));
        auto entry = listed.find(*name);
        if (entry == listed.end())
            return fail(CoreError::invalid_spec(fmt::format("{}: {} is in the archive but not in {}; refusing to restore", shown_path(archive_path), escape_controls(*name), manifest_member)));
        if (!seen.insert(*name).second)
            return fail(CoreError::invalid_spec(fmt::format("{}: {} appears in the archive more than once; what would be restored is not what was verified — refusing to restore",
                                                            shown_path(archive_path), escape_controls(*name))));
        BackupFile const& file = *entry->second;
        if (file.size > remaining)
            return fail(CoreError::invalid_spec(fmt::format("{}: the archive expands past the {}'s own declared total; refusing to restore", shown_path(archive_path), manifest_member)));
        remaining -= file.size;
        members.push_back({ index, std::move(*name), &file });
    }
    return members;
}

// What the workers of one staging share. The first failure stops every worker at its next chunk.
struct StagingRun {
    BackupArchive const& archive; // Each worker reads this very file through a handle of its own.
    fs::path const& archive_path;
    fs::path const& staging;
    int staging_fd;
    RestoreSeams const& seams;
    std::vector<StagedMember> const& members; // Largest first, so the longest member starts at once.
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stopped { false };
    std::mutex mutex {};                // Guards `failure`, `written` and every call of the `before_member` seam.
    std::optional<CoreError> failure {};
    std::size_t written { 0 };

    void fail_with(CoreError error)
    {
        std::lock_guard lock { mutex };
        if (!failure)
            failure = std::move(error);
        stopped.store(true, std::memory_order_relaxed);
    }
};

CoreError stopped_by_another_member() { return CoreError::cancelled("another member of the archive failed, so this one was not finished"); }

// Extracts and verifies one member through the worker's own handle of the archive.
CoreErrorOr<void> stage_member(BackupArchive& archive, StagedMember const& member, StagingRun& run, WholeMemberInflater& whole)
{
    // NB: the worker opened the same archive file again; the same name and a file at the same index keep it to the
    // walk that was checked, and the digest then vouches for every byte as before.
    auto name = archive_member_name(archive, member.index, run.archive_path);
    if (!name)
        return fail(std::move(name).error());
    if (*name != member.name || archive_member_is_link(archive, member.index))
        return fail(CoreError::invalid_spec(fmt::format("{} changed while it was being restored; nothing has been restored", shown_path(run.archive_path))));

    BackupFile const& file = *member.file;
    std::uint64_t const limit = file.size + 1; // The caps keep this far from overflowing.
    auto const& stopped = run.stopped;
    CoreErrorOr<MemberDigest> read = MemberDigest {};
    if (rt::equals_ignoring_ascii_case(member.name, legacy_world_option)) {
        auto sink = [&stopped](std::span<unsigned char const>) -> CoreErrorOr<void> {
            if (stopped.load(std::memory_order_relaxed))
                return fail(stopped_by_another_member());
            return {};
        };
        read = read_member_digest(archive, member.index, member.name, run.archive_path, limit, sink, &whole, MemberReadFor::Extract);
        if (read)
            rt::log::warn(log_target, "verified but did not restore legacy WorldOption.sav because it overrides the live INI", { { "archive", shown_path(run.archive_path) } });
    } else {
        auto components = split_components(member.name);
        {
            std::lock_guard lock { run.mutex };
            if (run.seams.before_member)
                run.seams.before_member(run.staging, member.name, run.written);
            ++run.written;
        }
        auto const modes = member.name.starts_with(config_member_prefix) ? config_modes : world_modes;
        auto parent = open_member_parent(run.staging_fd, run.staging, components, modes.folder);
        if (!parent)
            return fail(std::move(parent).error());
        auto const& leaf = components.back();
        int fd = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modes.file);
        if (fd < 0)
            return fail(refusal_at(parent->get(), leaf, run.staging / member.name, errno));
        rt::UniqueFd target { fd };
        // NB: a large file's writeback is started as it is written, so the closing syncfs does not begin the whole of
        // it at the end; SYNC_FILE_RANGE_WRITE only queues the pages and waits for nothing, and the syncfs decides.
        off_t written = 0;
        off_t started = 0;
        auto sink = [fd, &stopped, &written, &started](std::span<unsigned char const> chunk) -> CoreErrorOr<void> {
            if (stopped.load(std::memory_order_relaxed))
                return fail(stopped_by_another_member());
            if (auto wrote = write_all(fd, chunk); !wrote)
                return wrote;
            written += static_cast<off_t>(chunk.size());
            if (written - started >= writeback_step) {
                (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
                started = written;
            }
            return {};
        };
        read = read_member_digest(archive, member.index, member.name, run.archive_path, limit, sink, &whole, MemberReadFor::Extract);
    }
    if (!read)
        return fail(std::move(read).error());
    if (read->sha256 != file.sha256 || read->bytes != file.size)
        return fail(CoreError::invalid_spec(fmt::format("{}: {} failed verification (expected sha256 {} of {} bytes, extracted {} of {} bytes); nothing has been restored",
                                                        shown_path(run.archive_path), escape_controls(member.name), escape_controls(file.sha256), file.size, read->sha256, read->bytes)));
    return {};
}

void run_worker(StagingRun& run)
{
    auto archive = run.archive.reopen(run.archive_path);
    if (!archive)
        return run.fail_with(std::move(archive).error());
    WholeMemberInflater whole;
    while (!run.stopped.load(std::memory_order_relaxed)) {
        std::size_t const at = run.next.fetch_add(1, std::memory_order_relaxed);
        if (at >= run.members.size())
            return;
        if (auto staged = stage_member(*archive, run.members[at], run, whole); !staged)
            return run.fail_with(std::move(staged).error());
    }
}

// Every staged file onto the disk at once: an fsync per file commits the journal once per file, thousands of times
// for a world of many player saves, and one syncfs commits them together. It also answers any write-back that
// failed on this file system since `staging_fd` was opened (Linux 5.8 and later), so a file that never reached the
// disk fails the staging, even one the kernel wrote out before the syncfs.
CoreErrorOr<void> flush_staging(int staging_fd, fs::path const& staging)
{
    if (::syncfs(staging_fd) == 0)
        return {};
    int const saved = errno;
    return fail(CoreError::io(fmt::format("could not put the restored files on the disk that holds {}: {}; nothing has been restored",
                                          shown_path(staging), std::strerror(saved)),
                              saved));
}

// One worker per core this process may run on, never more than there are members or than `restore_worker_cap`.
std::size_t restore_worker_count(std::size_t members)
{
    std::size_t cores = 1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    return std::max<std::size_t>(1, std::min({ cores, members, restore_worker_cap }));
}

} // namespace

CoreErrorOr<std::uint32_t> stage_and_verify_restore(BackupArchive& archive, fs::path const& archive_path, std::vector<BackupFile> const& files,
                                                    fs::path const& staging, RestoreSeams const& seams)
{
    auto declared = check_manifest(archive_path, files);
    if (!declared)
        return fail(std::move(declared).error());
    auto planned = plan_members(archive, archive_path, files, *declared);
    if (!planned)
        return fail(std::move(planned).error());
    auto& members = *planned;
    auto capped = [](std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); };
    if (members.size() != files.size())
        return fail(CoreError::invalid_spec(fmt::format("{}: {} lists {} files but the archive holds {}; refusing to restore", shown_path(archive_path), manifest_member,
                                                        capped(files.size()), capped(members.size()))));
    std::stable_sort(members.begin(), members.end(), [](StagedMember const& a, StagedMember const& b) { return a.file->size > b.file->size; });

    int const opened = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0)
        return fail(CoreError::io_errno(errno));
    rt::UniqueFd staging_fd { opened };

    StagingRun run { archive, archive_path, staging, staging_fd.get(), seams, members };
    {
        std::vector<std::jthread> workers;
        try {
            for (std::size_t i = 1; i < restore_worker_count(members.size()); ++i)
                workers.emplace_back([&run] { run_worker(run); });
        } catch (std::system_error const&) {
            // No thread to spare: the workers that did start, and this thread, stage every member all the same.
        }
        run_worker(run);
    } // The workers are joined here, before `run` goes.
    if (run.failure)
        return fail(std::move(*run.failure));
    if (auto flushed = flush_staging(staging_fd.get(), staging); !flushed)
        return fail(std::move(flushed).error());
    return capped(members.size());
}

} // namespace ward::core::backup

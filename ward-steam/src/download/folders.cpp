/*
 * Puts a freshly unpacked SteamCMD folder into place by renaming, and cleans up after runs that
 * were cut short. New content is unpacked into a staging folder beside the destination;
 * install_into_folder marks it, moves any old folder aside under another sibling name, and renames
 * the staging folder in. If the process ends between those two renames, recover_interrupted_swap
 * finds the aside folder by its name and marker and puts it back. sweep_stale_folders later
 * deletes leftovers of both kinds. The shared name format and the marker file are what tie these
 * steps together, so a change to either affects them all.
 */
#include "folder_hooks.h"
#include "log_targets.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/steam/download/folders.h>
#include <ward/steam/platform.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace fs = std::filesystem;
namespace log = rt::log;

std::function<void()> hooks::between_swap_renames;

namespace {


// Any lstat failure gives nothing, not just a missing path. Callers that take this to mean
// "absent" still move folders with rename_no_replace, which fails if something is there after all.
std::optional<struct stat> lstat_of(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

bool is_plain_folder(fs::path const& path)
{
    auto st = lstat_of(path);
    return st && S_ISDIR(st->st_mode);
}

std::chrono::nanoseconds mtime_of(struct stat const& st)
{
    return std::chrono::seconds { st.st_mtim.tv_sec } + std::chrono::nanoseconds { st.st_mtim.tv_nsec };
}

std::string not_moved_text(fs::path const& steamcmd_dir, std::string_view error)
{
    return fmt::format(
        "SteamCMD downloaded, but Hostwarden could not move it into place. The SteamCMD folder was left exactly as it "
        "was. Close anything using that folder (antivirus, a file manager, another copy of Hostwarden) and start the "
        "install again. Folder: {}. ({})",
        steamcmd_dir.string(), error);
}

std::string foreign_text(fs::path const& steamcmd_dir)
{
    return fmt::format(
        "Hostwarden did not install SteamCMD into {} because that path is not an empty or Hostwarden-marked SteamCMD "
        "folder. Replacing it would move and delete an operator-owned file, link, or directory, so it was left "
        "untouched. Point Hostwarden's SteamCMD folder at an empty or dedicated folder and start the install again.",
        steamcmd_dir.string());
}

// A folder that cannot be listed counts as not empty, so install_into_folder leaves it alone.
bool folder_is_empty(fs::path const& dir, bool& listing_failed)
{
    std::error_code ec;
    fs::directory_iterator it { dir, ec };
    if (ec) {
        listing_failed = true;
        return false;
    }
    return it == fs::directory_iterator {};
}

} // namespace

// For "/data/steamcmd" the parent is "/data" and the prefix is "steamcmd" plus the suffix. There
// is no result for "/", for a bare relative "steamcmd" (empty parent) or for "/data/steamcmd/"
// (empty file name).
std::optional<SiblingPrefix> sibling_prefix(fs::path const& path, std::string_view suffix)
{
    auto name = path.filename();
    auto parent = path.parent_path();
    if (name.empty() || parent.empty() || parent == path)
        return std::nullopt;
    // A name that is not valid UTF-8 would change when decoded, and recover_interrupted_swap
    // compares decoded names with this prefix.
    if (lossy_utf8(name.native()) != name.native())
        return std::nullopt;
    return SiblingPrefix { parent, name.native() + std::string { suffix } };
}

// Builds process id, nanoseconds and counter, such as "4321-1700000000000000000-0". The counter
// keeps two calls in one process apart even when the clock reads the same; a clock before 1970
// counts as 0. has_unique_suffix must accept whatever this produces.
std::string unique_suffix()
{
    static std::atomic<std::uint64_t> counter { 0 };
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("{}-{}-{}", ::getpid(), nanos < 0 ? 0 : nanos, counter.fetch_add(1));
}

// Accepts exactly three groups of digits joined by "-" after the prefix. "12-34-5" passes;
// "12-34", "12-34-", "12--5" and "12-34-5-6" do not.
bool has_unique_suffix(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return false;
    auto rest = name.substr(prefix.size());
    int numbers = 0;
    while (!rest.empty()) {
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        // 20 digits is the length of the largest unsigned 64-bit number, so each group written by
        // unique_suffix fits.
        if (digits == 0 || digits > 20)
            return false;
        ++numbers;
        rest.remove_prefix(digits);
        if (rest.empty())
            break;
        if (rest.front() != '-' || numbers == 3)
            return false;
        rest.remove_prefix(1);
        if (rest.empty())
            return false;
    }
    return numbers == 3;
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_persisted(other.m_persisted)
{
    // The source gives up the folder, so only one of the two objects deletes it.
    other.m_moved = true;
}

// Deletes the folder unless it was moved into place or handed to another object. The error_code
// form is used because an exception must not leave a destructor.
StagingDir::~StagingDir()
{
    if (m_moved || m_persisted || m_path.empty())
        return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
    if (ec)
        log::debug(download_target, "leaving a temporary SteamCMD unpack folder behind; it will be swept later",
            { { "staging", m_path.string() }, { "error", ec.message() } });
}

// The staging folder sits beside the destination so that installing it is a rename within one
// parent folder, not a copy. Missing parent folders are created on the way.
SteamOr<StagingDir> create_staging_dir(fs::path const& steamcmd_dir)
{
    auto prefix = sibling_prefix(steamcmd_dir, temporary_suffix);
    if (!prefix)
        return steam_fail(SteamError::download(fmt::format(
            "Hostwarden cannot install SteamCMD into {} because there is no folder next to it to unpack into first. "
            "Pick a data folder inside a normal directory.",
            steamcmd_dir.string())));
    std::error_code ec;
    fs::create_directories(prefix->parent, ec);
    if (ec)
        return steam_fail(SteamError::io(ec));
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = prefix->parent / (prefix->prefix + unique_suffix());
        // A rename keeps the mode, so the installed folder has this one too. Only a name already
        // taken leads to another attempt, each with a new suffix; other errors end the search at
        // once.
        if (::mkdir(path.c_str(), 0700) == 0)
            return StagingDir { path };
        if (errno != EEXIST)
            return steam_fail(SteamError::io_errno(errno));
    }
    return steam_fail(SteamError::download(fmt::format(
        "Hostwarden could not make a temporary folder to unpack SteamCMD into, next to {}.", steamcmd_dir.string())));
}

// Only the marker's presence counts, not its content. Neither the folder nor the marker may be a
// link.
bool is_marked_folder(fs::path const& dir)
{
    if (!is_plain_folder(dir))
        return false;
    auto marker = lstat_of(dir / marker_name);
    return marker && !S_ISDIR(marker->st_mode) && !S_ISLNK(marker->st_mode);
}

// Takes the staging folder by value, so each return before set_persisted deletes it. An existing
// destination is replaced only if it is a real folder that is marked or empty.
SteamOr<void> install_into_folder(StagingDir staging, fs::path const& steamcmd_dir)
{
    // The marker goes in before any rename, so the folder never stands at its final place without
    // one. Without it, a later update would refuse the folder as foreign.
    auto marker = rt::write_file_atomically(staging.path() / marker_name, marker_content, { .mode = 0644 });
    if (!marker)
        return steam_fail(SteamError::download(not_moved_text(steamcmd_dir, marker.error().message)));

    auto existing = lstat_of(steamcmd_dir);
    if (!existing) {
        // If something has appeared at the destination since the lstat, this rename fails instead
        // of replacing it.
        if (auto ec = rt::rename_no_replace(staging.path(), steamcmd_dir))
            return steam_fail(SteamError::download(not_moved_text(steamcmd_dir, ec.message())));
        staging.set_persisted();
        (void)rt::sync_directory(steamcmd_dir.parent_path());
        return {};
    }
    if (!S_ISDIR(existing->st_mode))
        return steam_fail(SteamError::download(foreign_text(steamcmd_dir)));

    if (!is_marked_folder(steamcmd_dir)) {
        bool listing_failed = false;
        if (!folder_is_empty(steamcmd_dir, listing_failed))
            return steam_fail(SteamError::download(foreign_text(steamcmd_dir)));
    }

    auto prefix = sibling_prefix(steamcmd_dir, aside_suffix);
    if (!prefix)
        return steam_fail(SteamError::download(fmt::format(
            "Hostwarden cannot replace {} because there is no folder next to it to move the old one aside into.",
            steamcmd_dir.string())));
    auto aside = prefix->parent / (prefix->prefix + unique_suffix());
    // From here until the second rename nothing stands at the destination; the old folder exists
    // only under its aside name.
    if (auto ec = rt::rename_no_replace(steamcmd_dir, aside))
        return steam_fail(SteamError::download(not_moved_text(steamcmd_dir, ec.message())));
    if (hooks::between_swap_renames)
        hooks::between_swap_renames();
    if (auto ec = rt::rename_no_replace(staging.path(), steamcmd_dir)) {
        // If putting the old folder back fails too, that is only logged, and the caller gets the
        // error of the rename that failed first. The old folder then stays under its aside name,
        // where recover_interrupted_swap looks for it.
        if (auto restore = rt::rename_no_replace(aside, steamcmd_dir))
            log::error(download_target, "could not move the previous SteamCMD folder back after a failed install",
                { { "dest", steamcmd_dir.string() }, { "aside", aside.string() }, { "restore", restore.message() } });
        return steam_fail(SteamError::download(not_moved_text(steamcmd_dir, ec.message())));
    }
    staging.set_persisted();
    (void)rt::sync_directory(steamcmd_dir.parent_path());
    std::error_code ec;
    // The new folder is already in place, so failing to delete the old one does not fail the
    // install.
    fs::remove_all(aside, ec);
    if (ec)
        log::warn(download_target, "the replaced SteamCMD folder could not be deleted; it will be swept later",
            { { "aside", aside.string() }, { "error", ec.message() } });
    return {};
}

// Acts only when nothing stands at the destination. It returns no error: problems are at most
// logged, and the destination then stays missing.
void recover_interrupted_swap(fs::path const& steamcmd_dir)
{
    if (lstat_of(steamcmd_dir))
        return;
    auto prefix = sibling_prefix(steamcmd_dir, aside_suffix);
    if (!prefix)
        return;
    std::error_code ec;
    fs::directory_iterator it { prefix->parent, ec };
    if (ec)
        return;
    std::optional<fs::path> best;
    std::chrono::nanoseconds best_time {};
    for (; it != fs::directory_iterator {}; it.increment(ec)) {
        if (ec)
            break;
        auto const path = it->path();
        // Only the prefix is compared here; unlike the sweep, this does not ask for the three
        // numbers. The marker decides instead.
        if (!lossy_utf8(path.filename().native()).starts_with(prefix->prefix))
            continue;
        auto st = lstat_of(path);
        if (!st || !S_ISDIR(st->st_mode))
            continue;
        struct stat marker {};
        if (::stat((path / marker_name).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
            log::warn(download_target, "ignoring a folder that is named like an interrupted SteamCMD update but was not written by Hostwarden",
                { { "candidate", path.string() } });
            continue;
        }
        // The newest folder wins, and on equal times the one listed later.
        if (!best || mtime_of(*st) >= best_time) {
            best = path;
            best_time = mtime_of(*st);
        }
    }
    if (!best)
        return;
    if (auto error = rt::rename_no_replace(*best, steamcmd_dir))
        log::error(download_target, "could not put back the SteamCMD folder left aside by an interrupted update; SteamCMD will be downloaded again",
            { { "aside", best->string() }, { "steamcmd_dir", steamcmd_dir.string() }, { "error", error.message() } });
    else
        log::warn(download_target, "a previous SteamCMD update was interrupted while it was replacing the SteamCMD folder; the previous folder has been put back",
            { { "aside", best->string() }, { "steamcmd_dir", steamcmd_dir.string() } });
}

void sweep_stale_folders(fs::path const& steamcmd_dir)
{
    auto temporary = sibling_prefix(steamcmd_dir, temporary_suffix);
    auto aside = sibling_prefix(steamcmd_dir, aside_suffix);
    if (!temporary || !aside)
        return;
    // While no usable program is in place, an aside folder may be the only working copy, so those
    // folders are deleted only when this is true. Staging folders do not depend on it.
    bool const usable = is_usable_program_file(steamcmd_dir / platform::program_file, steamcmd_dir.parent_path());
    std::error_code ec;
    fs::directory_iterator it { temporary->parent, ec };
    if (ec)
        return;
    auto const now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    for (; it != fs::directory_iterator {}; it.increment(ec)) {
        if (ec)
            break;
        auto const path = it->path();
        auto const name = path.filename().native();
        bool candidate = false;
        if (name.starts_with(aside->prefix))
            candidate = usable && has_unique_suffix(name, aside->prefix) && is_marked_folder(path);
        else
            candidate = has_unique_suffix(name, temporary->prefix);
        if (!candidate)
            continue;
        // Staging candidates were matched by name alone so far; this leaves out files and links
        // that happen to carry such a name.
        auto st = lstat_of(path);
        if (!st || !S_ISDIR(st->st_mode))
            continue;
        auto const written = mtime_of(*st);
        // The hour spares folders another process may still be filling: 59 minutes old stays,
        // exactly 60 goes. The time is that of the folder itself, which changes with its direct
        // entries and not with writes deeper down. A time in the future also keeps the folder.
        if (written > now || now - written < std::chrono::hours { 1 })
            continue;
        // A separate error variable, because `ec` belongs to the directory walk.
        std::error_code removal;
        fs::remove_all(path, removal);
        if (removal)
            log::debug(download_target, "could not sweep a stale SteamCMD unpack folder",
                { { "staging", path.string() }, { "error", removal.message() } });
    }
}

// Wants a non-empty file that is not a link, with real folders between it and trusted_root. For
// "/data/steamcmd/prog" and "/data" it checks "/data/steamcmd" with lstat, then "/data" with stat.
// The root is recognised by comparing paths as written, so both must be spelled alike; if it never
// turns up, each folder up to the top must be a real one. Execute permission is not tested.
bool is_usable_program_file(fs::path const& program, fs::path const& trusted_root)
{
    auto st = lstat_of(program);
    if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode) || st->st_size <= 0)
        return false;
    fs::path current = program.parent_path();
    while (!current.empty()) {
        if (current == trusted_root) {
            // The data folder was resolved by the caller; a link that names it is the operator's choice.
            struct stat root {};
            return ::stat(current.c_str(), &root) == 0 && S_ISDIR(root.st_mode);
        }
        auto folder = lstat_of(current);
        if (!folder || !S_ISDIR(folder->st_mode))
            return false;
        // The parent of "/" is "/" itself, so without this break the walk would not end. A
        // relative path ends with an empty parent instead.
        if (current == current.parent_path())
            break;
        current = current.parent_path();
    }
    return true;
}

// Applies the same test as the sweep, with the parent of the SteamCMD folder as the trusted root.
// An empty file or a link therefore gives this error as well as a missing one.
SteamOr<void> verify_program_file(fs::path const& program, fs::path const& steamcmd_dir)
{
    if (is_usable_program_file(program, steamcmd_dir.parent_path()))
        return {};
    auto name = program.filename().empty() ? fs::path { platform::program_file } : program.filename();
    return steam_fail(SteamError::download(fmt::format(
        "SteamCMD downloaded and unpacked, but its program file is not there afterwards. Antivirus quarantine is by far "
        "the most common cause. Allow this folder in your antivirus, then start the install again. "
        "Folder to allow: {}. Missing file: {}.",
        steamcmd_dir.string(), (steamcmd_dir / name).string())));
}

} // namespace ward::steam

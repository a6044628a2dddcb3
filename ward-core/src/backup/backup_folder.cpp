/*
 * Opens a backup folder so that the folder judged is the folder used. The path is split into
 * levels, then walked down from "/" one descriptor at a time, each level opened relative to the
 * one judged before it. The descriptor that comes out is kept in a HeldBackupFolder, whose methods
 * open, remove and list archives relative to it rather than by path. Levels that hold archives
 * face a stricter test than the folders above them.
 */
#include <ward/core/backup/backup_folder.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/paths/folder_mutators.h>
#include <ward/core/save/quote.h>
#include <ward/rt/error.h>
#include "save/folder_entries.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view private_remedy = "Choose a folder private to your account.";
constexpr mode_t backup_folder_mode = 0700;

constexpr paths::MutatorWording ancestor_wording {
    "keep backups under",
    "Chown it to yourself or root.",
    "Run chmod go-w or chmod +t on it.",
};

CoreError refused(std::string text) { return CoreError::invalid_spec(std::move(text)); }

CoreError unexaminable(fs::path const& folder, int saved)
{
    return CoreError::io(fmt::format("could not examine {}: {}", shown_path(folder), rt::errno_text(saved)), saved);
}

// The backup root and the instance folder hold the archives themselves: nobody else may change them at all.
std::optional<std::string> private_folder_problem(struct stat const& info, fs::path const& folder)
{
    std::string const shown = paths::quoted(folder);
    // The link test comes before the folder test because a link is not a directory either, and
    // would otherwise get the vaguer message.
    if (S_ISLNK(info.st_mode))
        return fmt::format("Hostwarden will not keep backups in {}: it is a symbolic link. {}", shown, private_remedy);
    if (!S_ISDIR(info.st_mode))
        return fmt::format("Hostwarden cannot keep backups in {} because it is not a folder. {}", shown, private_remedy);
    if (paths::foreign_owner(info))
        return fmt::format("Hostwarden will not keep backups in {}: {} owns it. {}", shown, paths::account_words(info.st_uid), private_remedy);
    // The mask drops the file type bits, so a st_mode of 040775 is shown as 0775.
    if (auto writers = paths::other_writers(info); !writers.empty())
        return fmt::format("Hostwarden will not keep backups in {}: {} can change it (mode {:04o}). Run chmod go-w on it, or choose a folder private to your account.",
                           shown, writers, info.st_mode & 07777);
    return std::nullopt;
}

// A folder above the backup root only has to keep the backup root where it is, as an install folder's parents do.
std::optional<std::string> ancestor_problem(struct stat const& info, fs::path const& folder)
{
    if (S_ISLNK(info.st_mode))
        return fmt::format("Hostwarden will not keep backups under {} because it became a symbolic link while it was checked. Try again.",
                           paths::quoted(folder));
    if (!S_ISDIR(info.st_mode))
        return fmt::format("Hostwarden cannot keep backups under {} because it is not a folder. Choose a backup folder elsewhere.", paths::quoted(folder));
    return paths::mutators_refusal(info, folder, paths::MutatorScope::Ancestor, "rename folders in it", ancestor_wording, "folder");
}

// One step of the walk: `name` is the single component handed to openat, `shown` the full path
// used in messages, and `holds_archives` picks which test judge applies.
struct Level {
    std::string name;
    fs::path shown;
    bool holds_archives;
};

// The folders from "/" down, each named as the operator would see it. Links above the backup root are resolved
// first, so what is judged is the real chain (a home folder reached through a link stays usable); the backup root
// and the instance folder are taken as named, so a link there is refused.
CoreErrorOr<std::vector<Level>> levels_of(fs::path const& backup_root, std::optional<std::string> const& slug)
{
    std::error_code error;
    fs::path named = fs::absolute(backup_root, error).lexically_normal();
    if (error)
        return fail(unexaminable(backup_root, error.value()));
    // A trailing slash survives normalisation as an empty file name: "/srv/backups/" becomes
    // "/srv/backups" here, so the last component is the backup root. "/" has no relative part and
    // stays as it is.
    if (!named.has_filename() && named.has_relative_path())
        named = named.parent_path();
    std::vector<Level> levels;
    fs::path shown = "/";
    if (named.has_relative_path()) {
        // The part of the path that does not exist yet is kept as named, so a root still to be
        // created passes. If /home links to /data/home, "/home/op/backups" gives the levels data,
        // home, op and then backups, the last alone marked as holding archives.
        fs::path above = fs::weakly_canonical(named.parent_path(), error);
        if (error)
            return fail(unexaminable(named.parent_path(), error.value()));
        for (auto const& part : above.relative_path()) {
            if (part.empty() || part == ".")
                continue;
            shown /= part;
            levels.push_back({ part.string(), shown, false });
        }
        shown /= named.filename();
        levels.push_back({ named.filename().string(), shown, true });
    }
    if (slug) {
        // The walk judges one folder per openat. A slug such as "a/b" would cross two folders and
        // have only the last one judged, and ".." would leave the backup root.
        if (slug->empty() || *slug == "." || *slug == ".." || slug->find('/') != std::string::npos)
            return fail(refused(fmt::format("Hostwarden cannot keep backups for the instance slug \"{}\": it cannot name a folder under the backup root.", *slug)));
        shown /= *slug;
        levels.push_back({ *slug, shown, true });
    }
    // openat would follow a ".." upwards, out of the folder just judged, while `shown` names
    // another place.
    for (auto const& level : levels)
        if (level.name == "..")
            return fail(refused(fmt::format("Hostwarden cannot keep backups in {}: it climbs out of a folder with \"..\". Name the folder itself.", paths::quoted(backup_root))));
    return levels;
}

// Examines the open descriptor, not the path, so a folder swapped in under the same name
// afterwards does not inherit the verdict.
CoreErrorOr<void> judge(int fd, fs::path const& shown, bool holds_archives)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(unexaminable(shown, errno));
    auto problem = holds_archives ? private_folder_problem(info, shown) : ancestor_problem(info, shown);
    if (problem)
        return fail(refused(std::move(*problem)));
    return {};
}

// O_PATH with O_NOFOLLOW opens a link itself, so the judge sees it and refuses it.
rt::UniqueFd open_level(int parent, std::string const& name) { return rt::UniqueFd { ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) }; }

} // namespace

// Has three outcomes: the held folder, an empty optional when a level is missing under
// MissingFolder::Pass, or an error when a level cannot be opened, created or accepted.
CoreErrorOr<std::optional<HeldBackupFolder>> hold_backup_folder(fs::path const& backup_root, std::optional<std::string> const& slug, MissingFolder missing)
{
    auto levels = levels_of(backup_root, slug);
    if (!levels)
        return fail(std::move(levels).error());
    // O_PATH needs no read permission on the folder, so the walk can pass through parents that
    // this account may enter but not list.
    rt::UniqueFd held { ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) };
    if (!held)
        return fail(unexaminable("/", errno));
    // The level list is empty only when "/" itself is the backup root and no slug is given; then
    // it has to pass the archive folder test.
    if (auto safe = judge(held.get(), "/", levels->empty()); !safe)
        return fail(std::move(safe).error());
    for (auto const& level : *levels) {
        auto next = open_level(held.get(), level.name);
        if (!next && errno == ENOENT) {
            if (missing == MissingFolder::Pass)
                return std::optional<HeldBackupFolder> {};
            // The archives hold the admin password; a folder made for them is the operator's alone.
            if (::mkdirat(held.get(), level.name.c_str(), backup_folder_mode) != 0 && errno != EEXIST)
                return fail(CoreError::io(fmt::format("could not create {}: {}", shown_path(level.shown), rt::errno_text(errno)), errno));
            // EEXIST is let through above because another process may have made the folder in
            // between. Whoever made it, what is opened here still goes to judge.
            next = open_level(held.get(), level.name);
        }
        if (!next)
            return fail(unexaminable(level.shown, errno));
        if (auto safe = judge(next.get(), level.shown, level.holds_archives); !safe)
            return fail(std::move(safe).error());
        // The next openat starts from this descriptor, so renaming a folder higher up cannot
        // redirect the rest of the walk.
        held = std::move(next);
    }
    // NB: an O_PATH descriptor cannot be listed or flushed; its /proc link reaches the very folder that was judged.
    auto const link = fmt::format("/proc/self/fd/{}", held.get());
    // O_NOFOLLOW must stay out of these flags: the /proc entry is itself a link and the open would
    // fail.
    rt::UniqueFd folder { ::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    fs::path named = slug ? backup_root / *slug : backup_root;
    if (!folder)
        return fail(unexaminable(named, errno));
    // The path kept is the caller's spelling, not the resolved chain, because open_archive
    // compares an archive's parent with it.
    return std::optional<HeldBackupFolder> { HeldBackupFolder { std::move(named), std::move(folder) } };
}

// Takes the last two folders of the path as root and slug: "/b/world/x.zip" holds "/b" with the
// slug "world".
CoreErrorOr<HeldBackupFolder> hold_archive_folder(fs::path const& archive)
{
    auto const folder = archive.parent_path();
    auto held = hold_backup_folder(folder.parent_path(), folder.filename().string(), MissingFolder::Pass);
    if (!held)
        return fail(std::move(held).error());
    if (!*held)
        return fail(CoreError::io(fmt::format("could not open {}: {}", shown_path(archive), rt::errno_text(ENOENT)), ENOENT));
    return std::move(**held);
}

CoreErrorOr<rt::UniqueFd> HeldBackupFolder::open_archive(std::string const& name) const
{
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, before fstat can turn
    // it away; O_NOFOLLOW makes a link fail here.
    rt::UniqueFd file { ::openat(m_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) };
    if (!file)
        return fail(CoreError::io_errno(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return fail(CoreError::io_errno(errno));
    // A pipe or device planted under an archive's name is never read.
    if (!S_ISREG(info.st_mode))
        return fail(CoreError::invalid_spec(fmt::format("{} is not a regular file, so it is not a backup archive", shown_path(m_path / name))));
    // O_NONBLOCK served only the open, so readers get an ordinary blocking descriptor.
    int const flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(CoreError::io_errno(errno));
    return file;
}

CoreErrorOr<rt::UniqueFd> HeldBackupFolder::open_archive(fs::path const& archive) const
{
    // The comparison is textual after normalisation and resolves no links. Only the file name is
    // then used, looked up in the held folder.
    if (archive.parent_path().lexically_normal() != m_path.lexically_normal() || !archive.has_filename())
        return fail(CoreError::invalid_spec(fmt::format("{} does not lie directly in the backup folder {}", shown_path(archive), shown_path(m_path))));
    return open_archive(archive.filename().string());
}

CoreErrorOr<void> HeldBackupFolder::remove(std::string const& name) const
{
    // A name already gone counts as removed, so a repeated call succeeds. A link is removed
    // itself, not its target.
    if (::unlinkat(m_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(CoreError::io_errno(errno));
    return {};
}

// A folder that cannot be listed gives an empty list, which callers cannot tell from a folder
// without archives.
std::vector<std::string> HeldBackupFolder::zip_names() const
{
    std::vector<std::string> names;
    auto entries = save::open_entry_stream_at(m_fd.get());
    if (!entries)
        return names;
    for (auto& name : save::readable_entry_names(**entries)) {
        // Only the last extension counts, and its case matters: "a.zip.part" and "a.ZIP" are both
        // passed over.
        struct stat info {};
        if (fs::path { name }.extension() != ".zip")
            continue;
        if (::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

CoreErrorOr<void> check_backup_folder(fs::path const& folder)
{
    // With Pass, a missing folder is no error: the levels above it have been judged, and nothing
    // is created.
    auto held = hold_backup_folder(folder, std::nullopt, MissingFolder::Pass);
    if (!held)
        return fail(std::move(held).error());
    return {};
}

CoreErrorOr<void> prepare_backup_folder(fs::path const& folder)
{
    // Creates every missing level, parents included, with mode 0700 before the umask; existing
    // folders keep their mode and are only judged.
    auto held = hold_backup_folder(folder, std::nullopt, MissingFolder::Create);
    if (!held)
        return fail(std::move(held).error());
    return {};
}

} // namespace ward::core::backup

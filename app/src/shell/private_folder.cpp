/*
 * Works out where this user's files live, makes or checks the folders there, and reads small files
 * back. The location comes first, as pure path work; prepare_data_folder then goes from the base
 * down to the web data folder, since mkdir needs an existing parent. Making a folder does not
 * settle whether it is acceptable: ensure_private_folder examines what stands at the path
 * afterwards, so a folder that someone else put there in between meets the same rules. Failures
 * come in two kinds, Unmade when a system call failed and Refused when what is there breaks a
 * rule, and run() picks the reported step by that kind.
 */
#include "shell/private_folder.h"
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <hostwarden/context/app_context.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::shell {

namespace fs = std::filesystem;

namespace {

constexpr mode_t private_mode = 0700;

// Null (an unset variable) and the empty string both fail the test.
bool absolute(char const* value) { return value && value[0] == '/'; }

ward::rt::Error failure(std::string message, std::string_view call = {}, int code = 0)
{
    return ward::rt::Error { std::move(message), call, code };
}

std::unexpected<FolderError> unmade(ward::rt::Error error) { return std::unexpected(FolderError { FolderError::Kind::Unmade, std::move(error) }); }

// `call` and `code` stay empty when a rule was broken and no system call failed.
std::unexpected<FolderError> refused(std::string message, std::string_view call = {}, int code = 0)
{
    return std::unexpected(FolderError { FolderError::Kind::Refused, failure(std::move(message), call, code) });
}

// Creates one folder. mkdir's mode is only narrowed by the umask, so a umask that takes owner bits away is undone
// on the new folder itself, through a descriptor that cannot be a link swapped in after the mkdir.
FolderResult make_private_folder(fs::path const& path)
{
    if (::mkdir(path.c_str(), private_mode) != 0) {
        if (errno == EEXIST)
            return {}; // Made by someone else meanwhile; the caller's checks decide about it.
        // Saved at once, because building the message may itself change errno.
        int saved = errno;
        return unmade(failure(fmt::format("Could not create the folder {} ({}).", path.string(), ward::rt::errno_text(saved)), "mkdir", saved));
    }
    ward::rt::UniqueFd folder { ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0)
        return {}; // Replaced meanwhile; the caller's checks decide about it.
    // With umask 022 the folder is already 0700 and nothing is changed; umask 0200 leaves 0500,
    // which is set back to 0700. The mask 07777 also catches a setgid bit inherited from the
    // parent. The uid test leaves a folder of another owner untouched for the later checks.
    if (info.st_uid == own_uid() && (info.st_mode & 07777) != private_mode && ::fchmod(folder.get(), private_mode) != 0) {
        int saved = errno;
        return unmade(failure(fmt::format("Could not make the new folder {} private ({}).", path.string(), ward::rt::errno_text(saved)), "fchmod", saved));
    }
    return {};
}

// The rules a folder holding Hostwarden's files must meet; `shown` is how the texts name it.
FolderResult check_folder(struct stat const& info, std::string const& shown)
{
    // The caller has ruled out or followed a link by now, so `info` describes the final object.
    if (!S_ISDIR(info.st_mode))
        return refused(fmt::format("{} is in the place of one of Hostwarden's folders but is not a folder; move it aside "
                                                   "and start Hostwarden again.",
            shown));
    if (info.st_uid != own_uid())
        return refused(fmt::format("The folder {} belongs to another user (uid {}), so Hostwarden will not keep its files "
                                                   "there; move it aside (or set XDG_DATA_HOME to a folder of your own) and start "
                                                   "Hostwarden again.",
            shown, info.st_uid));
    // Only write permission for group and others counts: 0755 & 022 is 0 and passes, though others
    // can read the folder, while 0775 & 022 is 020 and is refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refused(fmt::format("The folder {} can be changed by other users (mode {:04o}), so Hostwarden will not keep "
                                                   "its files there; make it private (chmod go-w) and start Hostwarden again.",
            shown, info.st_mode & 07777));
    return {};
}

// Callers pass errno as an argument, so its value is copied before the formatting can change it.
std::unexpected<FolderError> examine_failure(fs::path const& path, int saved)
{
    return unmade(failure(fmt::format("Could not examine the folder {} ({}).", path.string(), ward::rt::errno_text(saved)), "lstat", saved));
}

} // namespace

uid_t own_uid() { return ::geteuid(); }

// Touches no files and reads no environment. A relative XDG_DATA_HOME is not an error but falls
// through to HOME: "data" with "/home/u" gives the base /home/u/.local/share.
ward::rt::ErrorOr<DataLocation> resolve_data_location(char const* xdg_data_home, char const* home)
{
    fs::path base;
    if (absolute(xdg_data_home))
        base = xdg_data_home;
    else if (absolute(home))
        base = fs::path { home } / ".local" / "share";
    else
        // A relative folder would change with the working folder, and a shared one (/tmp) is other users' too.
        return std::unexpected(failure("Neither HOME nor XDG_DATA_HOME is set to an absolute folder, so Hostwarden has no folder of its "
                                       "own; set HOME (or XDG_DATA_HOME) to an absolute folder and start Hostwarden again."));
    std::string const identifier { context::identifier };
    auto data_folder = base / identifier;
    // With the base /data this gives /data/com.hostwarden.app, its webview subfolder and
    // /data/com.hostwarden.app.sock. The inner parentheses matter: ".sock" extends the name
    // instead of becoming a path component.
    return DataLocation { .base = base, .data_folder = data_folder, .web_data = data_folder / "webview", .socket = base / (identifier + ".sock") };
}

ward::rt::ErrorOr<DataLocation> data_location_from_environment()
{
    return resolve_data_location(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

// Goes from the root down, so a parent is there before its child is made. With only /home/u
// present, /home/u/.local/share takes two mkdir calls. The owner and mode of existing folders are
// not examined here.
FolderResult make_folders(fs::path const& path)
{
    fs::path prefix;
    for (auto const& part : path) {
        prefix /= part;
        // A trailing slash makes the path's last part empty, and the root needs no making.
        if (part.empty() || prefix == prefix.root_path())
            continue;
        // NB: stat follows links: a linked folder on the way (~/.local pointing elsewhere) is the operator's choice.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0)
            continue;
        // ENOENT also comes from a link whose target is missing. mkdir then reports EEXIST and
        // this step passes, so the failure appears when a folder below the link is made.
        if (errno != ENOENT)
            return examine_failure(prefix, errno);
        if (auto made = make_private_folder(prefix); !made)
            return made;
    }
    return {};
}

FolderResult ensure_private_folder(fs::path const& path)
{
    struct stat info {};
    // lstat, not stat, so that a link shows up as a link and its own owner can be checked.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return examine_failure(path, errno);
        if (auto made = make_private_folder(path); !made)
            return made;
        // Examined again even after a successful make, since make_private_folder also returns
        // success when someone else's folder got there first.
        if (::lstat(path.c_str(), &info) != 0)
            return examine_failure(path, errno);
    }
    if (!S_ISLNK(info.st_mode))
        return check_folder(info, path.string());

    // Whoever owns the link decides where the files go, so it must be this user, and so must the target.
    if (info.st_uid != own_uid())
        return refused(fmt::format("The folder {} is a symbolic link that belongs to another user (uid {}), so Hostwarden "
                                                   "will not follow it; remove the link and start Hostwarden again.",
            path.string(), info.st_uid));
    struct stat target {};
    // A broken link is Refused, not Unmade: nothing is created at its target, and the user has to
    // mend or remove it.
    if (::stat(path.c_str(), &target) != 0) {
        int saved = errno;
        return refused(fmt::format("The folder {} is a symbolic link whose target cannot be reached ({}); fix or remove the "
                                                   "link and start Hostwarden again.",
                                           path.string(), ward::rt::errno_text(saved)),
            "stat", saved);
    }
    // The resolved path serves the message alone. If it cannot be found the text shows "?", and
    // the check still uses `target`.
    std::error_code ignored;
    auto resolved = fs::canonical(path, ignored);
    return check_folder(target, fmt::format("{} (the target of the link {})", resolved.empty() ? "?" : resolved.string(), path.string()));
}

FolderResult prepare_data_folder(DataLocation const& location)
{
    // The base goes through make_folders alone; the two folders below it also pass the ownership
    // and mode checks.
    if (auto made = make_folders(location.base); !made)
        return made;
    if (auto checked = ensure_private_folder(location.data_folder); !checked)
        return checked;
    return ensure_private_folder(location.web_data);
}

// Returns the whole file, and an empty string for an empty one. On a read error the part already
// read is dropped. A missing file is an error too, which remembered_port turns into port 0.
ward::rt::ErrorOr<std::string> read_own_file(fs::path const& path)
{
    auto read_failure = [&](std::string_view call, int saved) {
        return std::unexpected(failure(fmt::format("Could not read {} ({}).", path.string(), ward::rt::errno_text(saved)), call, saved));
    };
    // O_NOFOLLOW covers the last component of the path; links among its parent folders are still
    // followed.
    ward::rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd)
        return read_failure("open", errno);
    std::string content;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_failure("read", errno);
        if (n == 0)
            return content;
        // A short read is not the end; only 0 is. A file of 5000 bytes may arrive as 4096, then
        // 904, then 0.
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace hostwarden::shell

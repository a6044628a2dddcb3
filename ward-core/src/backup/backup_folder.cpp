#include <ward/core/backup/backup_folder.h>

#include <cerrno>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/quote.h>
#include <ward/rt/error.h>

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view private_remedy = "Choose a folder private to your account.";

std::string account_words(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return fmt::format("the account \"{}\" (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

std::string group_words(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry {};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return fmt::format("the members of group \"{}\" (gid {})", found->gr_name, gid);
    return fmt::format("the members of group {}", gid);
}

} // namespace

CoreErrorOr<std::optional<std::string>> backup_folder_problem(fs::path const& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return fail(CoreError::io(fmt::format("could not examine {}: {}", shown_path(folder), rt::errno_text(errno)), errno));
    }
    std::string const shown = fmt::format("\"{}\"", shown_path(folder));
    if (S_ISLNK(info.st_mode))
        return fmt::format("Hostwarden will not keep backups in {}: it is a symbolic link. {}", shown, private_remedy);
    if (!S_ISDIR(info.st_mode))
        return fmt::format("Hostwarden cannot keep backups in {} because it is not a folder. {}", shown, private_remedy);
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fmt::format("Hostwarden will not keep backups in {}: {} owns it. {}", shown,
                           account_words(info.st_uid), private_remedy);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return fmt::format("Hostwarden will not keep backups in {}: {} can change it (mode {:04o}). Run chmod go-w on it, or choose a folder private to your account.",
                           shown, (info.st_mode & S_IWOTH) ? std::string { "every local account" } : group_words(info.st_gid), info.st_mode & 07777);
    return std::optional<std::string> {};
}

CoreErrorOr<void> check_backup_folder(fs::path const& folder)
{
    auto problem = backup_folder_problem(folder);
    if (!problem)
        return fail(std::move(problem).error());
    if (*problem)
        return fail(CoreError::invalid_spec(std::move(**problem)));
    return {};
}

CoreErrorOr<void> prepare_backup_folder(fs::path const& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return fail(CoreError::io(fmt::format("could not examine {}: {}", shown_path(folder), rt::errno_text(errno)), errno));
        // The archives hold the admin password; a folder made for them is the operator's alone.
        if (auto made = create_private_directories(folder); !made)
            return fail(std::move(made).error());
    }
    return check_backup_folder(folder);
}

} // namespace ward::core::backup

#include "startup/retired_settings_walk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/error.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::startup {

namespace {

namespace fs = std::filesystem;
using ward::rt::UniqueFd;

constexpr char settings_name[] = "settings.json";

std::unexpected<RetiredSettingsError> failure(std::string_view text)
{
    return std::unexpected(RetiredSettingsError { RetiredSettingsFault::Refused, std::string { text } });
}

std::unexpected<RetiredSettingsError> not_found()
{
    return std::unexpected(RetiredSettingsError { RetiredSettingsFault::NotFound, std::string { settings_not_found } });
}

std::unexpected<RetiredSettingsError> errno_failure(std::string_view what, int saved_errno)
{
    return failure(fmt::format("{} (errno {}: {})", what, saved_errno, ward::rt::errno_text(saved_errno)));
}

std::unexpected<RetiredSettingsError> open_failure(int saved_errno)
{
    switch (saved_errno) {
    case ENOENT:
        return not_found();
    // NB: with O_PATH | O_NOFOLLOW a symbolic link opens as itself, and O_DIRECTORY then fails with ENOTDIR, as
    // for a file where a folder is expected; ELOOP is what the kernel gives without O_PATH.
    case ENOTDIR:
    case ELOOP:
        return failure(settings_link_or_wrong_kind);
    case ENAMETOOLONG:
        return failure(settings_name_too_long);
    default:
        return errno_failure("could not open retired settings component", saved_errno);
    }
}

std::expected<UniqueFd, RetiredSettingsError> open_folder_no_follow(int parent, std::string const& name)
{
    if (name.size() > NAME_MAX)
        return failure(settings_name_too_long);
    UniqueFd folder { ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC) };
    if (!folder)
        return open_failure(errno);
    return folder;
}

} // namespace

std::expected<void, RetiredSettingsError> remove_settings_file_no_follow(fs::path const& folder)
{
    if (!folder.has_root_directory())
        return failure(settings_no_root);
    UniqueFd current { ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) };
    if (!current)
        return open_failure(errno);

    for (auto const& component : folder.relative_path()) {
        auto const& name = component.native();
        if (name.empty())
            continue; // A trailing separator.
        if (name == "." || name == "..")
            return failure(settings_non_normal);
        auto next = open_folder_no_follow(current.get(), name);
        if (!next)
            return std::unexpected(std::move(next).error());
        current = std::move(*next);
    }

    struct stat info {};
    if (::fstatat(current.get(), settings_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return open_failure(errno);
    if (!S_ISREG(info.st_mode))
        return failure(settings_link_or_wrong_kind);
    // unlinkat never follows a link: should the name change kind after the check, a link would go, not its target.
    if (::unlinkat(current.get(), settings_name, 0) != 0) {
        int const saved_errno = errno;
        if (saved_errno == ENOENT)
            return not_found();
        return errno_failure("could not remove the retired settings file", saved_errno);
    }
    return {};
}

} // namespace hostwarden::startup

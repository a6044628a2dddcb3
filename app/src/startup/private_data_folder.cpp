/*
 * Narrows the data folder to mode 0700 when this account owns it and its group or others have some
 * access. The change and its logging are separate steps: the first returns the outcome, the
 * earlier mode and the error number as a value, from which the second writes a warning or stays
 * silent.
 */
#include <hostwarden/startup/private_data_folder.h>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace {

constexpr mode_t private_folder_mode = 0700;

} // namespace

FolderNarrowing make_data_folder_private(std::filesystem::path const& folder)
{
    // NB: through a descriptor, so the folder examined is the folder changed.
    ward::rt::UniqueFd fd { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    struct stat info {};
    // The previous mode is 0 here because none could be read; O_DIRECTORY makes a path that is no
    // folder fail as well.
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return { FolderNarrowing::Outcome::Failed, 0, errno };
    auto const mode = info.st_mode & 07777;
    // A folder of another owner is left as it is. For an own folder, 0755 & 077 leaves 055, so it
    // is narrowed, while 0700 leaves 0.
    if (info.st_uid != ::geteuid() || (mode & 077) == 0)
        return { FolderNarrowing::Outcome::AlreadyPrivate, mode, 0 };
    if (::fchmod(fd.get(), private_folder_mode) != 0)
        return { FolderNarrowing::Outcome::Failed, mode, errno };
    return { FolderNarrowing::Outcome::Narrowed, mode, 0 };
}

void log_folder_narrowing(std::filesystem::path const& folder, FolderNarrowing const& narrowing)
{
    // Octal with leading zeros, so the log shows 0755 and not the decimal 493.
    auto const previous = fmt::format("{:04o}", narrowing.previous_mode);
    switch (narrowing.outcome) {
    case FolderNarrowing::Outcome::AlreadyPrivate:
        return;
    case FolderNarrowing::Outcome::Narrowed:
        ward::rt::log::warn(log_target, "the data folder was open to other accounts and is now private to this one",
            { { "path", folder.string() }, { "previous_mode", previous }, { "mode", "0700" } });
        return;
    case FolderNarrowing::Outcome::Failed:
        ward::rt::log::warn(log_target, "the data folder could not be made private to this account",
            { { "path", folder.string() }, { "error", ward::rt::errno_text(narrowing.error) } });
        return;
    }
}

} // namespace hostwarden::startup

#include <ward/rt/rename_no_replace.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace ward::rt {

std::error_code rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int const saved = errno;
    if (saved != EINVAL && saved != ENOSYS)
        return std::error_code(saved, std::generic_category());
    // NB: a file system without RENAME_NOREPLACE (some network and FUSE mounts): check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

} // namespace ward::rt

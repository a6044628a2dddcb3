#pragma once

// Test support: a small tmpfs of the test's own at a unique path, to fill up and see what a full disk does.
// Mounting needs CAP_SYS_ADMIN; a test without it skips (`mounted()` is false and `why_not()` says why).

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>
#include <ward/testing/mounted_folder.h>

namespace ward::testing {

class SmallTmpfs : public MountedFolder {
public:
    explicit SmallTmpfs(std::size_t bytes)
        : MountedFolder("hostwarden-tmpfs")
    {
        auto const options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0)
            mount_held();
        else
            mount_failed(fmt::format("mounting a tmpfs at {} failed: {}", path().string(), std::strerror(errno)));
    }

    /// Writes a filler file until the file system refuses another byte; true when it ended on ENOSPC.
    bool fill()
    {
        int const fd = ::open((path() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        std::vector<char> block(65536, 'f');
        int last_errno = 0;
        for (std::size_t size = block.size(); size > 0;) {
            ssize_t const wrote = ::write(fd, block.data(), size);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                last_errno = errno;
                if (last_errno != ENOSPC)
                    break;
                size /= 2; // Take what room is left, down to the last byte.
            }
        }
        ::close(fd);
        return last_errno == ENOSPC;
    }

    /// Frees `bytes` of the filler (rounded by the file system to its pages).
    void make_room(std::size_t bytes)
    {
        auto const filler = path() / ".filler";
        std::error_code ec;
        auto const size = std::filesystem::file_size(filler, ec);
        if (!ec)
            std::filesystem::resize_file(filler, size > bytes ? size - bytes : 0, ec);
    }

};

} // namespace ward::testing

#pragma once

// Test support: a disk whose writes fail under the file system. An ext4 file system of the test's own on a loop
// device whose image lies sparse on a small tmpfs: what is written before `fail_new_writes` reaches the image; that
// call fills the tmpfs, and from then on every block the file system writes where the image has none fails at the
// device, as a dying disk's writes do, while the write calls themselves still land in the page cache and succeed.
// Needs root, mount's loop option and mkfs.ext4; a test without them skips (`mounted()` is false, `why_not()` says why).

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <ward/testing/mounted_folder.h>
#include <ward/testing/small_tmpfs.h>

namespace ward::testing {

// NB: the tmpfs, a member, is detached before the file system on it (the base); the kernel keeps it until the
// loop device lets its image go.
class FailingDisk : public MountedFolder {
public:
    FailingDisk()
        : MountedFolder("hostwarden-disk")
        , m_backing(backing_bytes)
    {
        if (!m_backing.mounted()) {
            mount_failed(m_backing.why_not());
            return;
        }
        auto const image = m_backing / "disk.img";
        std::error_code error;
        { std::ofstream { image }; }
        std::filesystem::resize_file(image, image_bytes, error);
        // Without a journal and with the inode tables left unwritten, making the file system writes only a few
        // hundred KiB of the image, and nothing writes it behind the test's back afterwards.
        if (error || run(fmt::format("mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=1 '{}'", image.string())) != 0) {
            mount_failed(fmt::format("mkfs.ext4 could not make a file system in {}", image.string()));
            return;
        }
        // NB: mount's loop option sets the device to go with the last unmount, so no loop device outlives the test.
        if (run(fmt::format("mount -t ext4 -o loop,noinit_itable,nosuid,nodev '{}' '{}'", image.string(), path().string())) != 0) {
            mount_failed(fmt::format("mounting {} on a loop device failed", image.string()));
            return;
        }
        mount_held();
    }

    /// Puts everything written so far into the image, then leaves the image no room to grow; true when both held.
    bool fail_new_writes()
    {
        int const fd = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool const synced = ::syncfs(fd) == 0;
        ::close(fd);
        return synced && m_backing.fill();
    }

private:
    static constexpr std::size_t backing_bytes = 4 << 20;
    static constexpr std::uintmax_t image_bytes = 256 << 20;

    static int run(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    SmallTmpfs m_backing;
};

} // namespace ward::testing

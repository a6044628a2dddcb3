#pragma once

// Test support: a folder of the test's own with a file system mounted on it, the part the test disks share
// (`SmallTmpfs`, `FailingDisk`): where it is, whether the mount held and why not, and the unmount at the end.
// Detached, so a descriptor a failed test left open cannot keep the mount; TempDir then removes the folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <utility>
#include <ward/testing/temp_dir.h>

namespace ward::testing {

class MountedFolder {
public:
    MountedFolder(MountedFolder const&) = delete;
    MountedFolder& operator=(MountedFolder const&) = delete;

    bool mounted() const { return m_mounted; }
    std::string const& why_not() const { return m_why_not; }
    std::filesystem::path const& path() const { return m_point.path; }
    std::filesystem::path operator/(std::string_view relative) const { return m_point.path / relative; }

protected:
    explicit MountedFolder(std::string_view prefix) : m_point(prefix) { }
    ~MountedFolder()
    {
        if (m_mounted)
            ::umount2(m_point.path.c_str(), MNT_DETACH);
    }

    void mount_held() { m_mounted = true; }
    void mount_failed(std::string why) { m_why_not = std::move(why); }

private:
    TempDir m_point;
    bool m_mounted { false };
    std::string m_why_not;
};

} // namespace ward::testing

#pragma once

// Test support: a copy of `sleep` running under a server's name, as a child of the test, optionally in a mount
// namespace of its own in which one folder is bind-mounted over another (a container, or a service with a private
// /tmp): its image path then names what that namespace shows, not what the test's shows. Root only, for the
// namespace. Killed and reaped at the end.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ward::testing {

/// A folder bind-mounted over another in the process's own mount namespace.
struct BindMount {
    std::filesystem::path source;
    std::filesystem::path target;
};

/// Puts a copy of `sleep` at `path` (its folders made), the image a server-named process runs.
inline void place_server_named_sleep(std::filesystem::path const& path)
{
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
}

class ServerNamedProcess {
public:
    /// Runs `image` (a server-named copy of `sleep`), after `mount` in a mount namespace of its own when given.
    /// Returns once the image runs, or with `failure()` saying why it could not.
    explicit ServerNamedProcess(std::filesystem::path const& image, std::optional<BindMount> const& mount = std::nullopt)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            m_failure = "no pipe";
            return;
        }
        // Only system calls after the fork: the test process has threads.
        std::string const source = mount ? mount->source.string() : std::string {}, target = mount ? mount->target.string() : std::string {};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            char const* step = "exec";
            if (mount) {
                if (::unshare(CLONE_NEWNS) != 0)
                    step = "unshare";
                else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    step = "mount --make-rprivate";
                else if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    step = "mount --bind";
            }
            if (std::strcmp(step, "exec") == 0)
                ::execl(image.c_str(), "PalServer-Linux-Shipping", "100000", static_cast<char*>(nullptr));
            (void)!::write(ready[1], step, std::strlen(step));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The pipe closes at a successful exec: from then on the process runs its image.
        char buffer[64];
        for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                m_failure.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(ready[0]);
        if (m_pid < 0)
            m_failure = "fork failed";
        else if (!m_failure.empty())
            end();
    }
    ~ServerNamedProcess() { end(); }
    ServerNamedProcess(ServerNamedProcess const&) = delete;
    ServerNamedProcess& operator=(ServerNamedProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    /// Empty once the image runs; otherwise the step that failed ("unshare", "mount --bind", "exec"…).
    std::string const& failure() const { return m_failure; }

    /// Kills the process and reaps it; nothing when it already ended.
    void end()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }

private:
    pid_t m_pid { -1 };
    std::string m_failure;
};

} // namespace ward::testing

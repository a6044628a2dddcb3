/*
 * Reads the pid of the preceding process from an environment variable, which is then removed, and
 * waits within a time budget until such a process has ended.
 */
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <hostwarden/updater/previous_process.h>
#include <poll.h>
#include <signal.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace hostwarden::updater {

std::optional<pid_t> take_updated_from_pid()
{
    // NB: read on the main thread before any other thread runs.
    char const* value = std::getenv("HOSTWARDEN_UPDATED_FROM_PID");
    if (!value)
        return std::nullopt;
    std::string_view text { value };
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text has to be one number above 1: "4242" passes, "42x" and "1" do not.
    bool const valid = ec == std::errc {} && end == text.data() + text.size() && pid > 1;
    ::unsetenv("HOSTWARDEN_UPDATED_FROM_PID");
    return valid ? std::optional(pid) : std::nullopt;
}

bool wait_for_previous_process(pid_t pid, std::chrono::milliseconds budget)
{
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process is already gone, which counts as success; other failures count as
    // not ended.
    if (fd < 0)
        return errno == ESRCH;
    pollfd entry { fd, POLLIN, 0 };
    int ready = 0;
    do
        ready = ::poll(&entry, 1, static_cast<int>(budget.count()));
    while (ready < 0 && errno == EINTR);
    ::close(fd);
    // A pidfd turns readable when its process ends, so a timeout (0) gives false.
    return ready > 0;
}

} // namespace hostwarden::updater

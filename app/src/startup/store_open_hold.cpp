/*
 * Gives the update test hooks a pause on a named pipe: the path comes from the environment, and
 * the wait lasts until a writer sends a byte or closes.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <hostwarden/startup/store_open_hold.h>
#include <unistd.h>

namespace hostwarden::startup {

std::optional<std::filesystem::path> store_open_hold()
{
#if HOSTWARDEN_UPDATE_TEST_HOOKS
    if (char const* path = std::getenv("HOSTWARDEN_TEST_HOLD_STORES"); path && *path)
        return std::filesystem::path { path };
#endif
    return std::nullopt;
}

void wait_for_store_open_release(std::filesystem::path const& fifo)
{
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char released = 0;
    // A read of zero, where the writer closed without a byte, also ends the wait; only an
    // interrupted read is repeated.
    while (::read(fd, &released, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

} // namespace hostwarden::startup

/*
 * Closes any descriptor held, then owns the given one; negative means none.
 */
#include <ward/rt/unique_fd.h>

#include <unistd.h>

namespace ward::rt {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace ward::rt

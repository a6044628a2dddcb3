/*
 * Holds a file descriptor for one owner at a time: moving from it or releasing it leaves -1
 * behind, the value that means empty.
 */
#pragma once

#include <utility>

namespace ward::rt {

/// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    // Descriptor 0 counts as held; a -1 from a failed open reads as false.
    explicit operator bool() const { return m_fd >= 0; }
    /// Gives up ownership.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd { -1 };
};

} // namespace ward::rt

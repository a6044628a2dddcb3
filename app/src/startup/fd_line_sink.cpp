#include "startup/fd_line_sink.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace hostwarden::startup {

FdLineSink::FdLineSink(ward::rt::UniqueFd fd)
    : m_fd(std::move(fd))
{
}

void FdLineSink::log(spdlog::details::log_msg const& record)
{
    // The line is complete before the lock is taken; the lock covers the write alone.
    std::string line { record.payload.data(), record.payload.size() };
    line += '\n';

    std::lock_guard lock { m_mutex };
    ssize_t written = 0;
    do
        written = ::write(m_fd.get(), line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written > 0 && static_cast<std::size_t>(written) < line.size())
        (void)::write(m_fd.get(), "\n", 1);
}

} // namespace hostwarden::startup

#include "backup/direct_flusher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ward::core::backup {

namespace {

// How far ahead of the writes the file's length is reserved.
constexpr std::uint64_t reserve_step = 64U << 20;

} // namespace

std::pair<std::size_t, int> write_fully(int fd, unsigned char const* bytes, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        auto n = ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return { done, n < 0 ? errno : EIO };
        done += static_cast<std::size_t>(n);
    }
    return { done, 0 };
}

DirectFlusher::DirectFlusher(rt::UniqueFd direct, int cached, std::size_t unit, std::uint64_t at, std::size_t buffer_bytes)
    : m_direct(std::move(direct)), m_cached(cached), m_unit(unit), m_written_through(at), m_reserved(at)
{
    // The buffer handed back to be filled next, once and for all its size.
    m_spare.reserve(buffer_bytes);
    m_thread = std::thread([this] { run(); });
}

DirectFlusher::~DirectFlusher()
{
    {
        std::lock_guard lock { m_mutex };
        m_stopping = true;
    }
    m_moved.notify_all();
    m_thread.join();
}

int DirectFlusher::write(AlignedBytes& bytes, std::size_t count, std::uint64_t offset)
{
    std::unique_lock lock { m_mutex };
    m_moved.wait(lock, [&] { return !m_has_pending; });
    if (m_error != 0)
        return m_error;
    m_spare.resize(bytes.size() - count);
    std::memcpy(m_spare.data(), bytes.data() + count, bytes.size() - count);
    bytes.resize(count);
    m_pending = std::move(bytes);
    bytes = std::move(m_spare);
    m_pending_at = offset;
    m_has_pending = true;
    lock.unlock();
    m_moved.notify_all();
    return 0;
}

int DirectFlusher::trim(std::uint64_t end)
{
    if (int const error = drain(); error != 0)
        return error;
    std::lock_guard lock { m_mutex };
    if (m_reserved > end && ::ftruncate(m_cached, static_cast<off_t>(end)) != 0)
        return errno;
    m_reserved = end;
    return 0;
}

int DirectFlusher::drain()
{
    std::unique_lock lock { m_mutex };
    m_moved.wait(lock, [&] { return !m_has_pending; });
    return m_error;
}

std::uint64_t DirectFlusher::written_through() const
{
    std::lock_guard lock { m_mutex };
    return m_written_through;
}

void DirectFlusher::run()
{
    std::unique_lock lock { m_mutex };
    while (true) {
        m_moved.wait(lock, [&] { return m_stopping || m_has_pending; });
        if (!m_has_pending)
            return;
        bool const refused = m_refused;
        int const failed = m_error;
        lock.unlock();
        int error = failed;
        bool refused_now = refused;
        // After a failure nothing more is written: the archive is given up.
        if (failed == 0) {
            std::uint64_t const end = m_pending_at + m_pending.size();
            // Only a help: where the file system cannot reserve (or has no room for the step), the writes extend
            // the file themselves, and a write that finds no room fails as it would have.
            if (m_reserving && end > m_reserved) {
                std::uint64_t const length = std::max<std::uint64_t>(reserve_step, end - m_reserved);
                if (::fallocate(m_cached, 0, static_cast<off_t>(m_reserved), static_cast<off_t>(length)) == 0)
                    m_reserved += length;
                else
                    m_reserving = false;
            }
            std::size_t done = 0;
            if (!refused) {
                auto [written, direct_error] = write_fully(m_direct.get(), m_pending.data(), m_pending.size(), m_pending_at);
                done = written - written % m_unit;
                // Refused, or stopped short of a unit: the rest goes through the cache from here on.
                refused_now = direct_error == EINVAL || written % m_unit != 0;
                if (direct_error != 0 && !refused_now)
                    error = direct_error;
            }
            if (error == 0 && done < m_pending.size())
                error = write_fully(m_cached, m_pending.data() + done, m_pending.size() - done, m_pending_at + done).second;
        }
        lock.lock();
        m_refused = refused_now;
        m_error = error;
        if (error == 0)
            m_written_through = m_pending_at + m_pending.size();
        m_spare = std::move(m_pending);
        m_has_pending = false;
        m_moved.notify_all();
    }
}

} // namespace ward::core::backup

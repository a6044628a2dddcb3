/*
 * Caps how many sockets wait at once by shutting down the oldest when a new one arrives at the
 * limit. A movable ticket stands for an entry and removes it when released.
 */
#include "shell/pending_connections.h"
#include <algorithm>
#include <sys/socket.h>

namespace hostwarden::shell {

PendingConnections::PendingConnections(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 1))
{
}

PendingConnections::Ticket::Ticket(std::shared_ptr<PendingConnections> owner, std::uint64_t id)
    : m_owner(std::move(owner))
    , m_id(id)
{
}

PendingConnections::Ticket::Ticket(Ticket&& other) noexcept
    : m_owner(std::move(other.m_owner))
    , m_id(other.m_id)
{
}

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::move(other.m_owner);
        m_id = other.m_id;
    }
    return *this;
}

PendingConnections::Ticket::~Ticket() { release(); }

void PendingConnections::Ticket::release()
{
    // Moving the owner out empties it, so a second release, or one on a moved-from ticket, does
    // nothing.
    if (auto owner = std::move(m_owner))
        owner->remove(m_id);
}

PendingConnections::Ticket PendingConnections::admit(int socket)
{
    std::lock_guard lock { m_mutex };
    // With limit 2 and A and B waiting, admitting C shuts A down and leaves B and C.
    if (m_entries.size() >= m_limit) {
        // NB: under the lock, so the holder cannot have dropped its ticket and closed the descriptor meanwhile.
        ::shutdown(m_entries.front().socket, SHUT_RDWR);
        m_entries.pop_front();
        ++m_evicted;
    }
    auto id = m_next_id++;
    m_entries.push_back({ id, socket });
    return Ticket { shared_from_this(), id };
}

void PendingConnections::remove(std::uint64_t id)
{
    std::lock_guard lock { m_mutex };
    // Finds nothing when the entry was already evicted, which is harmless.
    std::erase_if(m_entries, [id](Entry const& entry) { return entry.id == id; });
}

std::size_t PendingConnections::size() const
{
    std::lock_guard lock { m_mutex };
    return m_entries.size();
}

std::size_t PendingConnections::evicted() const
{
    std::lock_guard lock { m_mutex };
    return m_evicted;
}

} // namespace hostwarden::shell

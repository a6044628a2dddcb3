#pragma once
// The connections that have not yet made a call with a session token. Anyone on the machine can open them, so
// their number is capped: past the cap, the oldest is shut down, so a flood of idle connections cannot keep the
// page's own out.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace hostwarden::shell {

class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
public:
    explicit PendingConnections(std::size_t limit);

    /// Holds one place while it lives. The connection must drop its ticket before it closes its socket: the
    /// registry shuts sockets down by descriptor, and a closed descriptor's number can be reused.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept;
        Ticket& operator=(Ticket&&) noexcept;
        ~Ticket();
        /// Gives the place up (the connection is authenticated, or ends).
        void release();
        explicit operator bool() const { return static_cast<bool>(m_owner); }

    private:
        friend class PendingConnections;
        Ticket(std::shared_ptr<PendingConnections>, std::uint64_t);
        std::shared_ptr<PendingConnections> m_owner;
        std::uint64_t m_id { 0 };
    };

    /// Takes a place for the socket; when all are taken, the oldest holder's socket is shut down (its read ends)
    /// and its place goes to this one.
    Ticket admit(int socket);

    std::size_t size() const;
    std::size_t evicted() const;

private:
    struct Entry {
        std::uint64_t id;
        int socket;
    };
    void remove(std::uint64_t id);

    std::size_t const m_limit;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries; // Oldest first.
    std::uint64_t m_next_id { 1 };
    std::size_t m_evicted { 0 };
};

} // namespace hostwarden::shell

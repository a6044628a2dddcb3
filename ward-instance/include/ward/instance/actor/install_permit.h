#pragma once

// The one install-directory permit of an instance: a counting semaphore with one permit,
// shared by the actor and the manager's world-operation guard. Whoever holds it owns the install directory. Both
// sides only ever take it without waiting, so the semaphore has no waiting queue.

#include <memory>
#include <mutex>
#include <optional>

namespace ward::instance {

class InstallPermits;

/// A held permit; giving it back is dropping it. Movable, not copyable.
class InstallPermit {
public:
    InstallPermit(InstallPermit&& other) noexcept
        : m_owner(std::move(other.m_owner))
    {
    }
    InstallPermit& operator=(InstallPermit&& other) noexcept
    {
        if (this != &other) {
            release();
            m_owner = std::move(other.m_owner);
        }
        return *this;
    }
    InstallPermit(InstallPermit const&) = delete;
    InstallPermit& operator=(InstallPermit const&) = delete;
    ~InstallPermit() { release(); }

private:
    friend class InstallPermits;
    explicit InstallPermit(std::shared_ptr<InstallPermits> owner)
        : m_owner(std::move(owner))
    {
    }
    void release();

    std::shared_ptr<InstallPermits> m_owner;
};

/// The semaphore. Made shared (`make`), since a held permit keeps it alive.
class InstallPermits : public std::enable_shared_from_this<InstallPermits> {
public:
    static std::shared_ptr<InstallPermits> make(std::size_t permits = 1) { return std::shared_ptr<InstallPermits>(new InstallPermits(permits)); }

    /// Takes a permit without waiting; nothing when none is free.
    std::optional<InstallPermit> try_acquire()
    {
        std::lock_guard lock { m_mutex };
        if (m_available == 0)
            return std::nullopt;
        --m_available;
        return InstallPermit { shared_from_this() };
    }
    std::size_t available() const
    {
        std::lock_guard lock { m_mutex };
        return m_available;
    }

private:
    friend class InstallPermit;
    explicit InstallPermits(std::size_t permits)
        : m_available(permits)
    {
    }
    void give_back()
    {
        std::lock_guard lock { m_mutex };
        ++m_available;
    }

    mutable std::mutex m_mutex;
    std::size_t m_available;
};

inline void InstallPermit::release()
{
    if (m_owner) {
        m_owner->give_back();
        m_owner.reset();
    }
}

} // namespace ward::instance

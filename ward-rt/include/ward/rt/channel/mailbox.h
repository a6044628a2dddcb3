#pragma once

// A bounded multi-producer, single-consumer mailbox. It closes when its last sender is dropped or its receiver
// closes it; what is already buffered is still delivered after the senders are gone.

#include <cstddef>
#include <deque>
#include <optional>
#include <ward/rt/channel/first_ready.h>

namespace ward::rt {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template<typename T>
struct MailboxState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity { 1 };
    std::size_t senders { 0 };
    bool receiver_closed { false };
    WakeList readers;
    WakeList writers;
};

} // namespace detail

template<typename T>
class MailboxReceiver;

/// A sending end; copies share the mailbox. The mailbox closes for the receiver when the last copy is gone.
template<typename T>
class MailboxSender {
public:
    MailboxSender() = default;
    explicit MailboxSender(std::shared_ptr<detail::MailboxState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock { m_state->mutex };
        ++m_state->senders;
    }
    MailboxSender(MailboxSender const& other)
        : MailboxSender(other.m_state ? MailboxSender(other.m_state) : MailboxSender())
    {
    }
    MailboxSender(MailboxSender&& other) noexcept = default;
    MailboxSender& operator=(MailboxSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~MailboxSender() { release(); }

    /// Queues the value when there is room; the value is moved from only when it was sent.
    SendStatus try_send(T&& value)
    {
        {
            std::lock_guard lock { m_state->mutex };
            if (m_state->receiver_closed)
                return SendStatus::Closed;
            if (m_state->queue.size() >= m_state->capacity)
                return SendStatus::Full;
            m_state->queue.push_back(std::move(value));
        }
        m_state->readers.wake_all();
        return SendStatus::Sent;
    }
    SendStatus try_send(T const& value)
    {
        T copy = value;
        return try_send(std::move(copy));
    }

    /// Waits for room and queues the value; false when the receiver has closed.
    asio::awaitable<bool> send(T value)
    {
        auto room = Room { m_state.get() };
        for (;;) {
            switch (try_send(std::move(value))) {
            case SendStatus::Sent: co_return true;
            case SendStatus::Closed: co_return false;
            case SendStatus::Full: break;
            }
            auto woke = co_await first_ready(room);
            if (!woke)
                co_return false;
        }
    }

    bool is_closed() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->receiver_closed;
    }
    /// How many values wait in the mailbox now.
    std::size_t size() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->queue.size();
    }
    explicit operator bool() const { return m_state != nullptr; }

    /// A source for first_ready that is ready once the receiver has closed (its owner has ended).
    struct Closing {
        detail::MailboxState<T>* state;
        bool ready()
        {
            std::lock_guard lock { state->mutex };
            return state->receiver_closed;
        }
        WakeList& wake_list() { return state->writers; }
    };
    /// Valid while this sender lives.
    Closing closing() const { return Closing { m_state.get() }; }

private:
    struct Room {
        detail::MailboxState<T>* state;
        bool ready()
        {
            std::lock_guard lock { state->mutex };
            return state->receiver_closed || state->queue.size() < state->capacity;
        }
        WakeList& wake_list() { return state->writers; }
    };

    void release()
    {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock { m_state->mutex };
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->readers.wake_all();
        m_state.reset();
    }

    std::shared_ptr<detail::MailboxState<T>> m_state;
};

/// The receiving end; a source for first_ready (ready when a value waits or the mailbox is closed).
template<typename T>
class MailboxReceiver {
public:
    MailboxReceiver() = default;
    explicit MailboxReceiver(std::shared_ptr<detail::MailboxState<T>> state)
        : m_state(std::move(state))
    {
    }
    MailboxReceiver(MailboxReceiver&&) noexcept = default;
    MailboxReceiver& operator=(MailboxReceiver&& other) noexcept
    {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~MailboxReceiver() { close(); }

    std::optional<T> try_recv()
    {
        std::optional<T> value;
        {
            std::lock_guard lock { m_state->mutex };
            if (m_state->queue.empty())
                return std::nullopt;
            value.emplace(std::move(m_state->queue.front()));
            m_state->queue.pop_front();
        }
        m_state->writers.wake_all();
        return value;
    }

    /// The next value, or nothing once the mailbox is closed and drained (or the wait was cancelled).
    asio::awaitable<std::optional<T>> recv()
    {
        for (;;) {
            if (auto value = try_recv())
                co_return value;
            if (is_closed())
                co_return std::nullopt;
            auto woke = co_await first_ready(*this);
            if (!woke)
                co_return std::nullopt;
        }
    }

    /// True when no sender is left, or the receiver closed; buffered values may remain.
    bool is_closed() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->senders == 0 || m_state->receiver_closed;
    }

    std::size_t size() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->queue.size();
    }

    /// Refuses further sends; buffered values can still be received.
    void close()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock { m_state->mutex };
            m_state->receiver_closed = true;
        }
        m_state->writers.wake_all();
    }

    bool ready()
    {
        std::lock_guard lock { m_state->mutex };
        return !m_state->queue.empty() || m_state->senders == 0 || m_state->receiver_closed;
    }
    WakeList& wake_list() { return m_state->readers; }

private:
    std::shared_ptr<detail::MailboxState<T>> m_state;
};

template<typename T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox(std::size_t capacity)
{
    auto state = std::make_shared<detail::MailboxState<T>>();
    state->capacity = capacity;
    return { MailboxSender<T> { state }, MailboxReceiver<T> { state } };
}

} // namespace ward::rt

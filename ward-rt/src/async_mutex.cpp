/*
 * A mutex for coroutines that suspends the waiting caller instead of blocking its thread. The flag
 * and the first-in, first-out queue of waiters live in a shared state under a short-held
 * std::mutex. Unlocking hands ownership to the oldest waiter, while cancelling takes a waiter out
 * of the queue and ends its wait with false.
 */
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ward/rt/async_mutex.h>

namespace ward::rt {

namespace asio = boost::asio;

AsyncMutex::AsyncMutex()
    : m_state(std::make_shared<State>())
{
}

void AsyncMutex::Guard::release()
{
    // Moving the pointer out empties the guard, so a second release does nothing.
    if (auto state = std::move(m_state))
        state->unlock();
}

void AsyncMutex::State::unlock()
{
    std::unique_lock lock { mutex };
    if (waiters.empty()) {
        locked = false;
        return;
    }
    // With waiters 1 and 2 queued, this unlock grants 1, and 2 waits for the unlock after it.
    auto next = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    next.complete(true); // The mutex passes to the next waiter and stays locked.
}

// Whichever of this and `unlock` removes the waiter under the mutex completes it; a late cancel
// finds no such id and does nothing.
void AsyncMutex::State::cancel(std::uint64_t id)
{
    std::unique_lock lock { mutex };
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id != id)
            continue;
        auto waiter = std::move(*it);
        waiters.erase(it);
        lock.unlock();
        waiter.complete(false);
        return;
    }
}

bool AsyncMutex::is_locked() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->locked;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard lock { m_state->mutex };
    if (m_state->locked)
        return std::nullopt;
    m_state->locked = true;
    return Guard { m_state };
}

asio::awaitable<bool> AsyncMutex::lock()
{
    // NB: g++ 12 destroys the captures of a lambda built inside a co_await expression twice; the initiation
    // takes the state as an argument instead.
    bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [](auto handler, std::shared_ptr<State> state) {
            // Posting keeps the handler from running inside the initiation or inside the `unlock`
            // or `cancel` that completes it.
            auto deliver = [](auto handler, bool granted) {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
            };
            std::unique_lock lock { state->mutex };
            if (!state->locked) {
                state->locked = true;
                lock.unlock();
                deliver(std::move(handler), true);
                return;
            }
            auto id = ++state->next_id;
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Still under the mutex, so a cancel cannot search the queue before the waiter is in
            // it. The weak pointer keeps the slot from prolonging the state's life.
            if (slot.is_connected())
                slot.assign([weak = std::weak_ptr<State> { state }, id](asio::cancellation_type) {
                    if (auto s = weak.lock())
                        s->cancel(id);
                });
            state->waiters.push_back({ id, [deliver, handler = std::move(handler)](bool granted) mutable {
                                          deliver(std::move(handler), granted);
                                      } });
        },
        asio::use_awaitable, m_state);
    if (!granted)
        co_return false;
    // Granted just as the caller gave up (another branch of a "first of" won): nobody will take the guard.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        m_state->unlock();
        co_return false;
    }
    co_return true;
}

} // namespace ward::rt

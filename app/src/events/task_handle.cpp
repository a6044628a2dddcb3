/*
 * Runs a coroutine as a task that can be aborted from another thread and waited for with a time
 * limit. The handle and the completion handler share one State, so the task can finish after its
 * handle is gone. The coroutine and the abort signal stay on one strand, while completion is
 * published through a mutex and a condition variable.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <hostwarden/events/task_handle.h>
#include <string>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace hostwarden::events {

namespace asio = boost::asio;

struct TaskHandle::State {
    explicit State(asio::any_io_executor executor)
        : strand(asio::make_strand(std::move(executor)))
    {
    }
    asio::strand<asio::any_io_executor> strand;
    // NB: a cancellation signal is not thread-safe: it is emitted and its slot used only on the strand.
    asio::cancellation_signal signal;
    // Atomic so that finished() can read it without taking the mutex.
    std::atomic<bool> finished { false };
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    std::string what;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view what)
{
    TaskHandle handle;
    handle.m_state = std::make_shared<State>(std::move(executor));
    // Set before the spawn, because the completion handler reads it when it logs a failure.
    handle.m_state->what = what;
    auto state = handle.m_state;
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       {
                           // Changing the flag under the mutex keeps a waiter from missing the
                           // notification between testing the flag and going to sleep.
                           std::lock_guard lock { state->finished_mutex };
                           state->finished = true;
                       }
                       state->finished_changed.notify_all();
                       // An aborted pump ends on its cancellation: the ordinary end, not a failure.
                       if (failure && !ward::rt::is_cancellation(failure))
                           ward::rt::log::error("hostwarden_lib::events::pump", "an event pump task ended with an exception",
                                                { { "task", state->what } });
                   }));
    return handle;
}

void TaskHandle::abort() const
{
    if (!m_state)
        return;
    // Posted, not emitted directly, so this returns before the task has seen the abort. Use
    // wait_finished() to learn when it has ended.
    asio::post(m_state->strand, [state = m_state] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return m_state && m_state->finished.load(); }

// Blocks the calling thread, so it must not be called from a thread the task needs in order to
// finish. An empty handle counts as finished here, although finished() returns false for it.
bool TaskHandle::wait_finished(std::chrono::milliseconds budget) const
{
    if (!m_state)
        return true;
    std::unique_lock lock { m_state->finished_mutex };
    return m_state->finished_changed.wait_for(lock, budget, [&] { return m_state->finished.load(); });
}

} // namespace hostwarden::events

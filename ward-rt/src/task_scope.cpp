#include <ward/rt/task_scope.h>
#include <ward/rt/error.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/rt/channel/wakeup.h>
#include <ward/rt/log.h>

namespace ward::rt {

namespace {
constexpr std::string_view log_target = "ward_rt::task_scope";
}

struct TaskScope::State {
    struct Task {
        asio::any_io_executor executor;
        // Shared so a cancellation posted to the task's executor outlives the task's own end.
        std::shared_ptr<asio::cancellation_signal> signal;
    };

    std::string name;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::uint64_t, Task> tasks;
    std::uint64_t next_id { 0 };
    WakeList joiners;

    void finish(std::uint64_t id, std::string_view what, std::exception_ptr failure)
    {
        // A cancellation is how a task that was asked to stop (at exit, above all) ends: not a failure.
        if (failure && is_cancellation(failure)) {
            log::debug(log_target, "a background task ended on its cancellation", { { "scope", name }, { "task", what } });
        } else if (failure) {
            auto text = exception_text(failure);
            log::error(log_target, "a background task ended with an exception", { { "scope", name }, { "task", what }, { "error", text } });
        }
        bool now_idle = false;
        std::optional<Task> ended;
        {
            std::lock_guard lock { mutex };
            if (auto it = tasks.find(id); it != tasks.end()) {
                ended.emplace(std::move(it->second));
                tasks.erase(it);
            }
            now_idle = tasks.empty();
        }
        // The signal holds the coroutine's cancellation handler, and this handler may run inline inside the
        // coroutine's last step: free it only after that step has unwound.
        if (ended)
            asio::post(ended->executor, [signal = std::move(ended->signal)] { });
        if (now_idle) {
            idle.notify_all();
            joiners.wake_all();
        }
    }
};

TaskScope::TaskScope(asio::any_io_executor executor, std::string name)
    : m_executor(std::move(executor))
    , m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
}

TaskScope::~TaskScope() { cancel(); }

void TaskScope::spawn(asio::awaitable<void> task, std::string_view what)
{
    spawn_on(asio::make_strand(m_executor), std::move(task), what);
}

void TaskScope::spawn_on(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view what)
{
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock { m_state->mutex };
        id = m_state->next_id++;
        m_state->tasks.emplace(id, State::Task { executor, signal });
    }
    // The handler keeps the state alive: a task may end after its scope is gone.
    auto on_done = [state = m_state, id, what = std::string { what }](std::exception_ptr failure) {
        state->finish(id, what, failure);
    };
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
}

void TaskScope::cancel(asio::cancellation_type type)
{
    std::vector<State::Task> running;
    {
        std::lock_guard lock { m_state->mutex };
        for (auto const& [id, task] : m_state->tasks)
            running.push_back(task);
    }
    // NB: a cancellation signal is not thread-safe; it is emitted on the executor the task runs on.
    for (auto& task : running)
        asio::post(task.executor, [signal = task.signal, type] { signal->emit(type); });
}

asio::awaitable<void> TaskScope::join()
{
    auto state = m_state;
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    state->joiners.add(wakeup);
    struct Leave {
        std::shared_ptr<State> state;
        Wakeup const* wakeup;
        ~Leave() { state->joiners.remove(wakeup); }
    } leave { state, wakeup.get() };
    for (;;) {
        {
            std::lock_guard lock { state->mutex };
            if (state->tasks.empty())
                co_return;
        }
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        co_await wakeup->wait();
    }
}

bool TaskScope::wait_idle(std::chrono::milliseconds budget)
{
    std::unique_lock lock { m_state->mutex };
    return m_state->idle.wait_for(lock, budget, [&] { return m_state->tasks.empty(); });
}

std::size_t TaskScope::active() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->tasks.size();
}

} // namespace ward::rt

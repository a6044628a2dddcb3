#include <ward/rt/task_scope.h>
#include <ward/rt/error.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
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

// Shared by the scope's table, the task's handles and every cancellation posted to it, so a cancellation that
// arrives after the task's end finds it still there.
struct TaskScope::Task::Record {
    asio::any_io_executor executor;
    // NB: a cancellation signal is not thread-safe: it is emitted, and the task ends, only on `executor`.
    asio::cancellation_signal signal;
    std::atomic<bool> finished { false };

    void post_cancel(asio::cancellation_type type, std::shared_ptr<Record> self)
    {
        asio::post(executor, [self = std::move(self), type] {
            if (!self->finished.load())
                self->signal.emit(type);
        });
    }
};

struct TaskScope::State {
    using Record = TaskScope::Task::Record;

    std::string name;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::uint64_t, std::shared_ptr<Record>> tasks;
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
        std::shared_ptr<Record> ended;
        {
            std::lock_guard lock { mutex };
            if (auto it = tasks.find(id); it != tasks.end()) {
                ended = std::move(it->second);
                tasks.erase(it);
            }
            now_idle = tasks.empty();
        }
        // The signal holds the coroutine's cancellation handler, and this handler may run inline inside the
        // coroutine's last step: free it only after that step has unwound.
        if (ended) {
            ended->finished = true;
            auto executor = ended->executor;
            asio::post(executor, [record = std::move(ended)] { });
        }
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

void TaskScope::Task::cancel(asio::cancellation_type type) const
{
    if (m_record)
        m_record->post_cancel(type, m_record);
}

bool TaskScope::Task::finished() const { return m_record && m_record->finished.load(); }

TaskScope::Task TaskScope::spawn(asio::awaitable<void> task, std::string_view what)
{
    return spawn_on(asio::make_strand(m_executor), std::move(task), what);
}

TaskScope::Task TaskScope::spawn_on(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view what)
{
    auto record = std::make_shared<State::Record>();
    record->executor = executor;
    std::uint64_t id = 0;
    {
        std::lock_guard lock { m_state->mutex };
        id = m_state->next_id++;
        m_state->tasks.emplace(id, record);
    }
    // The handler keeps the state alive: a task may end after its scope is gone.
    auto on_done = [state = m_state, id, what = std::string { what }](std::exception_ptr failure) {
        state->finish(id, what, failure);
    };
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(record->signal.slot(), std::move(on_done)));
    Task handle;
    handle.m_record = std::move(record);
    return handle;
}

void TaskScope::cancel(asio::cancellation_type type)
{
    std::vector<std::shared_ptr<State::Record>> running;
    {
        std::lock_guard lock { m_state->mutex };
        for (auto const& [id, record] : m_state->tasks)
            running.push_back(record);
    }
    for (auto& record : running)
        record->post_cancel(type, record);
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

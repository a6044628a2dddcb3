/*
 * Holds the stop actions of long-lived services and runs them at shutdown, last added first. Each
 * stop runs as a coroutine on the executor while the calling thread blocks on a future for its
 * result. A stop that throws or overruns is logged and the next one still runs.
 */
#include <exception>
#include <future>
#include <hostwarden/startup/stop_list.h>
#include <optional>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace {

using Outcome = std::promise<std::optional<std::string>>;

// Runs one stop and tells the waiting shutdown step how it ended: nothing, or the text of what it threw.
boost::asio::awaitable<void> run_stop(StopList::Stop stop, std::shared_ptr<Outcome> outcome)
{
    std::optional<std::string> failure;
    try {
        auto stopping = stop();
        co_await std::move(stopping);
    } catch (...) {
        failure = ward::rt::exception_text(std::current_exception(), "the stop ended with an exception that is not a std::exception");
    }
    outcome->set_value(std::move(failure));
}

} // namespace

void StopList::add(std::string name, Stop stop, std::string late_warning)
{
    std::lock_guard lock { m_mutex };
    m_entries.push_back(Entry { std::move(name), std::move(stop), std::move(late_warning) });
}

void StopList::stop_all(boost::asio::any_io_executor executor, std::chrono::milliseconds budget)
{
    // The entries are taken out under the lock and run without it, so add and names never wait on
    // a slow stop, and a second call finds nothing to repeat.
    std::vector<Entry> entries;
    {
        std::lock_guard lock { m_mutex };
        entries.swap(m_entries);
    }
    // A stop left behind past its budget keeps running in this scope's shared state; the scope's end cancels it.
    ward::rt::TaskScope stops { std::move(executor), "shutdown" };
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        // Shared with the coroutine, so a stop that finishes after its budget still has a promise
        // to set.
        auto outcome = std::make_shared<Outcome>();
        auto ended = outcome->get_future();
        auto task = stops.spawn(run_stop(std::move(entry->stop), std::move(outcome)), entry->name);
        // The budget applies per entry: three stuck services at 2 s each hold the caller for 6 s.
        // The executor needs another thread to run on, as this one is blocked.
        if (ended.wait_for(budget) != std::future_status::ready) {
            ward::rt::log::warn(log_target, entry->late_warning, { { "service", entry->name } });
            task.cancel();
            continue;
        }
        if (auto failure = ended.get())
            ward::rt::log::warn(log_target, "a service failed to stop; the shutdown goes on with the next one",
                                { { "service", entry->name }, { "error", *failure } });
    }
}

std::vector<std::string> StopList::names() const
{
    std::lock_guard lock { m_mutex };
    std::vector<std::string> out;
    for (auto const& entry : m_entries)
        out.push_back(entry.name);
    return out;
}

} // namespace hostwarden::startup

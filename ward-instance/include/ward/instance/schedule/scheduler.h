#pragma once

// The manager's scheduler record: one runner per enabled scheduled task of every instance, keyed by (instance,
// task), the generation of the last arming applied to each instance, the generation counter, and the actions
// that fired tasks call outside the scheduler (restart and hot backup), which the application wires at start-up.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/rt/channel/wakeup.h>

namespace ward::instance {

class InstanceManager;

/// Who fired a task: its runner, or the operator's "Run now".
enum class FireOrigin : std::uint8_t { Scheduled, RunNow };

/// The operations a fired task hands its work to. An empty function fails the fire with an internal error.
struct ScheduleActions {
    /// Restarts a running instance; true when it cycled, false when nothing was done.
    std::function<boost::asio::awaitable<core::CoreErrorOr<bool>>(std::shared_ptr<InstanceManager>, core::InstanceId)> restart {};
    /// The hot backup into the configured destination (the caller has checked that there is one).
    std::function<boost::asio::awaitable<core::CoreErrorOr<void>>(std::shared_ptr<InstanceManager>, core::InstanceId, FireOrigin)> backup {};
};

/// Ends one runner: its sleep is cut short, and it fires nothing after the abort. An action that already fired
/// runs as a task of its own and is not touched.
class RunnerControl {
public:
    explicit RunnerControl(boost::asio::any_io_executor executor)
        : m_wakeup(std::make_shared<rt::Wakeup>(std::move(executor)))
    {
    }
    /// Thread-safe; never waits.
    void abort()
    {
        m_aborted = true;
        m_wakeup->wake();
    }
    bool aborted() const { return m_aborted.load(); }
    /// Completes on `abort` (or when the wait is cancelled). One waiter at a time: the runner.
    boost::asio::awaitable<void> wait_for_abort() { return m_wakeup->wait(); }

    /// Set by the runner when its task body returns, for whoever watches it.
    void mark_ended() { m_ended = true; }
    bool ended() const { return m_ended.load(); }

private:
    std::shared_ptr<rt::Wakeup> m_wakeup;
    std::atomic<bool> m_aborted { false };
    std::atomic<bool> m_ended { false };
};

/// A runner's key.
struct RunnerKey {
    core::InstanceId instance {};
    core::Uuid task {};
    auto operator<=>(RunnerKey const&) const = default;
};

/// The scheduler's part of the manager.
class Scheduler {
public:
    using Runners = std::map<RunnerKey, std::shared_ptr<RunnerControl>>;
    using Generations = std::map<core::InstanceId, std::uint64_t>;

    /// The scheduler lock, held; the maps are reachable only through it. Never held across an await.
    class Held {
    public:
        Runners& runners() { return m_scheduler->m_runners; }
        Generations& armed_generations() { return m_scheduler->m_generations; }

    private:
        friend class Scheduler;
        explicit Held(Scheduler& scheduler)
            : m_lock(scheduler.m_mutex)
            , m_scheduler(&scheduler)
        {
        }
        std::unique_lock<std::mutex> m_lock;
        Scheduler* m_scheduler;
    };

    Held hold() { return Held { *this }; }

    /// Advances the manager's one generation counter and answers the new value.
    std::uint64_t next_generation() { return m_generation.fetch_add(1) + 1; }
    std::uint64_t generation() const { return m_generation.load(); }

    ScheduleActions actions() const
    {
        std::lock_guard lock { m_actions_mutex };
        return m_actions;
    }
    void set_actions(ScheduleActions actions)
    {
        std::lock_guard lock { m_actions_mutex };
        m_actions = std::move(actions);
    }

    /// Whether the operator has been told that this build never runs the task with this cron expression; the
    /// notice goes out once per task and expression for the manager's life, however often the task is armed.
    bool refused_cron_told(RunnerKey const& key, std::string const& cron) const
    {
        std::lock_guard lock { m_actions_mutex };
        return m_refused_crons_told.contains({ key, cron });
    }
    void record_refused_cron_told(RunnerKey const& key, std::string cron)
    {
        std::lock_guard lock { m_actions_mutex };
        m_refused_crons_told.emplace(key, std::move(cron));
    }

private:
    std::mutex m_mutex;
    Runners m_runners;
    Generations m_generations;
    std::atomic<std::uint64_t> m_generation { 0 };
    mutable std::mutex m_actions_mutex;
    ScheduleActions m_actions;
    std::set<std::pair<RunnerKey, std::string>> m_refused_crons_told;
};

} // namespace ward::instance

#pragma once

// Test support for the scheduler: a manager on a runtime of its own whose clock is a ManualClock the test moves,
// instances whose actors are records the test drives (their state set by hand, their mailbox read by hand), and
// recording stand-ins for the restart and the hot backup.

#include "actor/actor_support.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <vector>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/schedule/arming.h>
#include <ward/instance/schedule/scheduler.h>
#include <ward/testing/eventually.h>

namespace ward::instance::testing {

namespace chr = std::chrono;

// The time parts are added as durations, so they may exceed their usual range: utc(2025, 3, 9, 25)
// is 01:00 on 10 March.
inline chr::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return chr::sys_days { chr::year { y } / chr::month { mo } / chr::day { d } } + chr::hours { h } + chr::minutes { mi } + chr::seconds { s }
        + chr::milliseconds { ms };
}

inline core::InstanceId const alpha_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
inline core::InstanceId const beta_id = *core::InstanceId::parse("0190a6b2-7c3f-7000-8000-000000000001");

// Kept as text because task() and runner() both take the id as text and parse it.
inline constexpr char const* task_a = "0190a6b2-0000-7000-8000-00000000000a";
inline constexpr char const* task_b = "0190a6b2-0000-7000-8000-00000000000b";
inline constexpr char const* task_c = "0190a6b2-0000-7000-8000-00000000000c";
inline constexpr char const* newer_task = "0190a6b2-0000-7000-8000-0000000000ee";

// The id must parse, as the result is dereferenced unchecked; the cron text is not checked here.
inline core::ScheduledTask task(std::string id, std::string cron, core::TaskAction action, bool enabled = true)
{
    return core::ScheduledTask { .id = *core::Uuid::parse(id), .cron = std::move(cron), .action = std::move(action), .enabled = enabled };
}

/// A ManualClock that also knows every deadline waited for, so a test can tell when everything waits for the
/// future (nothing woken is still on its way) and move time exactly to the next deadline.
class DrivenClock final : public rt::Clock {
public:
    explicit DrivenClock(SystemTime start)
        : m_clock(start)
    {
    }
    SteadyTime now() const override { return m_clock.now(); }
    SystemTime system_now() const override { return m_clock.system_now(); }
    boost::asio::awaitable<void> wait_until(SteadyTime at) override
    {
        {
            std::lock_guard lock { m_mutex };
            // Recorded before the wait begins, in a scope of its own so that the mutex is not held
            // while the coroutine is suspended.
            m_pending.insert(at);
        }
        // A destructor does the removal so that it also happens when the wait throws or the
        // coroutine is destroyed. A deadline left behind would, once past, make settled() report
        // none for good.
        struct Leave {
            DrivenClock* self;
            SteadyTime at;
            ~Leave()
            {
                std::lock_guard lock { self->m_mutex };
                // Erases through an iterator to drop one entry; erasing by value would also drop
                // other waiters with the same deadline.
                self->m_pending.erase(self->m_pending.find(at));
            }
        } leave { this, at };
        co_await m_clock.wait_until(at);
    }
    void advance(chr::steady_clock::duration by) { m_clock.advance(by); }
    void set_system_time(SystemTime at) { m_clock.set_system_time(at); }
    // Also counts waiters whose deadline has passed but whose coroutine has not yet left
    // wait_until.
    std::size_t waiters() const
    {
        std::lock_guard lock { m_mutex };
        return m_pending.size();
    }
    /// The earliest deadline when someone waits and every waiter waits for the future; none otherwise.
    std::optional<SteadyTime> settled() const
    {
        std::lock_guard lock { m_mutex };
        // The set is sorted, so checking the first entry covers the rest. With deadlines at 10 s
        // and 20 s, advancing to 10 s gives none until the first waiter has resumed and left, then
        // 20 s.
        if (m_pending.empty() || *m_pending.begin() <= m_clock.now())
            return std::nullopt;
        return *m_pending.begin();
    }

private:
    rt::ManualClock m_clock;
    mutable std::mutex m_mutex;
    std::multiset<SteadyTime> m_pending;
};

/// What the restart and backup stand-ins saw.
struct ActionLog {
    // Guards the three vectors; a test that reads them directly while actions may run must lock it
    // too.
    mutable std::mutex mutex;
    std::vector<chr::system_clock::time_point> restarts;
    // Written after the scripted duration, so while a restart is under way this is shorter than
    // restarts.
    std::vector<chr::system_clock::time_point> restart_ends;
    std::vector<std::pair<chr::system_clock::time_point, FireOrigin>> backups;

    std::size_t restart_count() const
    {
        std::lock_guard lock { mutex };
        return restarts.size();
    }
};

struct Scripted {
    /// How long the stand-ins take, on the bench's clock.
    chr::steady_clock::duration restart_takes { 0 };
    chr::steady_clock::duration backup_takes { 0 };
    std::optional<core::CoreError> restart_fails {};
};

inline boost::asio::awaitable<core::CoreErrorOr<bool>> recording_restart(
    std::shared_ptr<ActionLog> log, std::shared_ptr<Scripted> script, rt::Clock* clock, std::shared_ptr<InstanceManager>, core::InstanceId)
{
    {
        std::lock_guard lock { log->mutex };
        log->restarts.push_back(clock->system_now());
    }
    // A zero duration skips the clock, so the action ends without time having to move. With 90 s,
    // a restart begun at 03:00:00 ends once the clock reaches 03:01:30.
    if (script->restart_takes > chr::steady_clock::duration::zero())
        co_await clock->wait_for(script->restart_takes);
    {
        std::lock_guard lock { log->mutex };
        log->restart_ends.push_back(clock->system_now());
    }
    if (script->restart_fails)
        co_return core::fail(*script->restart_fails);
    co_return true;
}

inline boost::asio::awaitable<core::CoreErrorOr<void>> recording_backup(
    std::shared_ptr<ActionLog> log, std::shared_ptr<Scripted> script, rt::Clock* clock, std::shared_ptr<InstanceManager>, core::InstanceId, FireOrigin origin)
{
    {
        std::lock_guard lock { log->mutex };
        log->backups.emplace_back(clock->system_now(), origin);
    }
    if (script->backup_takes > chr::steady_clock::duration::zero())
        co_await clock->wait_for(script->backup_takes);
    co_return core::CoreErrorOr<void> {};
}

/// A manager whose instances are actor records the test drives.
struct ScheduleBench {
    ward::testing::TempDir data { "schedule-data" };
    ward::testing::TempDir install { "schedule-install" };
    // Declared before the runtime, manager and actors, so it is destroyed after them; they are
    // given its address, not ownership.
    DrivenClock clock;
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<WorldOpState> world_ops = WorldOpState::make();
    std::shared_ptr<ActionLog> actions = std::make_shared<ActionLog>();
    std::shared_ptr<Scripted> script = std::make_shared<Scripted>();
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;
    std::map<core::InstanceId, std::unique_ptr<Actor>> actors;
    EventReceiver events;

    explicit ScheduleBench(chr::system_clock::time_point start = utc(2025, 3, 9, 3, 0, 0))
        : clock(start)
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = short_policy();
        services.steam = std::make_shared<ward::testing::FakeSteamOps>();
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        // Every instance gets the same fake control plane. The capture copies the shared pointer,
        // so the factory does not depend on the bench's address.
        services.control_plane_factory = std::make_shared<ControlFactory const>([control = control](core::InstanceSpec const&) { return control; });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.world_ops = world_ops;
        // The guards get the same state object as the services, so both see the same world
        // operations.
        services.routing_guards = standard_routing_guards(world_ops);
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        // Set before any instance is added, so no schedule can fire with other actions.
        manager->scheduler().set_actions(ScheduleActions {
            .restart = [log = actions, script = script, clock = &clock](std::shared_ptr<InstanceManager> m, core::InstanceId id) {
                // The lambda is no coroutine itself: it passes the log and script by value into
                // the coroutine's frame, which keeps them alive across waits.
                return recording_restart(log, script, clock, std::move(m), id);
            },
            .backup = [log = actions, script = script, clock = &clock](std::shared_ptr<InstanceManager> m, core::InstanceId id, FireOrigin origin) {
                return recording_backup(log, script, clock, std::move(m), id, origin);
            },
        });
        events = manager->subscribe();
    }
    ~ScheduleBench()
    {
        // Runs while the members still exist, since running tasks may use the clock.
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    core::InstanceSpec spec(core::InstanceId id, std::string slug, std::vector<core::ScheduledTask> schedule = {})
    {
        // Builds the path before slug is moved from below; each slug gets its own directory.
        auto spec = test_spec(install.path / slug);
        spec.id = id;
        spec.slug = std::move(slug);
        spec.schedule = std::move(schedule);
        return spec;
    }

    /// Registers the instance with a driven actor record and arms its scheduler, as registration's callers do.
    void add(core::InstanceSpec spec, InstanceState state = InstanceState::stopped(), bool arm = true)
    {
        ActorSpawn spawn;
        spawn.spec = spec;
        spawn.initial_state = std::move(state);
        spawn.seams.control = control;
        spawn.seams.clock = &clock;
        spawn.policy = short_policy();
        auto [actor, handle] = make_actor(std::move(spawn));
        // Held across arming and insertion, so nobody else holding this lock sees an armed
        // instance without its entry.
        auto held = manager->lock_entries();
        if (arm)
            manager->arm_scheduler(held, spec);
        held.entries().emplace(spec.id, InstanceEntry { spec, std::move(handle) });
        // Add each id once: a second add would destroy the earlier actor record here.
        actors[spec.id] = std::move(actor);
    }

    // Throws std::out_of_range for an id that was never added.
    void set_state(core::InstanceId id, InstanceState state) { actors.at(id)->state.set(std::move(state)); }

    // Drains the same queue as logs(), so a line is returned by only one of the two.
    std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        for (auto& log : logs())
            lines.push_back(std::move(log.message));
        return lines;
    }

    std::vector<event::Log> logs()
    {
        std::vector<event::Log> out;
        // Takes everything queued and discards events that are not logs; a later call returns only
        // what arrived since.
        while (auto item = events.try_recv()) {
            if (auto* event = std::get_if<ManagerEvent>(&*item)) {
                if (auto* log = std::get_if<event::Log>(&event->kind))
                    out.push_back(*log);
            }
        }
        return out;
    }

    /// Each time everything waits for the future, moves the clock to the next deadline (at most `step`), until
    /// `done` holds; false when `budget` moves were not enough.
    bool drive(std::function<bool()> const& done, chr::steady_clock::duration step, std::size_t budget)
    {
        for (std::size_t i = 0; i < budget; ++i) {
            // Fails when neither comes about in time, for example when nobody waits on the clock
            // and done stays false. As done is polled while coroutines run, it must lock what it
            // reads.
            if (!ward::testing::eventually([&] { return done() || clock.settled(); }))
                return false;
            if (done())
                return true;
            // Asked again because things may have changed since the wait; with none, the round
            // passes without moving time.
            auto next = clock.settled();
            if (next)
                clock.advance(std::min(chr::steady_clock::duration { *next - clock.now() }, step));
        }
        // Checked right after the last move, without waiting for what it woke. A deadline three
        // hours off with a one-hour step takes three moves, so a budget of four leaves a round to
        // await the effect.
        return done();
    }
    /// Waits until everything waits for the future.
    bool settle() { return ward::testing::eventually([&] { return clock.settled().has_value(); }); }

    // Null when the task has no runner; the shared pointer stays valid after the hold is released.
    std::shared_ptr<RunnerControl> runner(core::InstanceId id, std::string_view task_id)
    {
        auto held = manager->scheduler().hold();
        auto found = held.runners().find(RunnerKey { id, *core::Uuid::parse(task_id) });
        return found == held.runners().end() ? nullptr : found->second;
    }
    std::size_t runner_count(core::InstanceId id)
    {
        auto held = manager->scheduler().hold();
        // Keys pair an instance with a task, so this counts the instance's runners across its
        // tasks.
        return static_cast<std::size_t>(std::count_if(held.runners().begin(), held.runners().end(), [&](auto const& r) { return r.first.instance == id; }));
    }
};

} // namespace ward::instance::testing

#pragma once

// Test support for the manager's stops and restarts: an actor whose every reaction the test scripts. It takes
// commands from a real handle's mailbox, counts them in the handle's cells like the real actor, records when it
// took each (on the test's clock), and publishes the scripted states one step apart. `drive` runs a scenario on
// one io_context with a ManualClock that moves only when nothing else can run, so the order of events is fixed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/instance/actor/handle.h>
#include <ward/rt/clock.h>

namespace ward::instance::testing {

using namespace std::chrono_literals;

/// What the actor does with one command it takes: publish these states, each one step after the last, then
/// perhaps end its task.
struct Reaction {
    std::vector<InstanceState> states {};
    bool ends { false };
};

/// The actor's reactions, per command kind in the order the commands arrive; a command without one is taken and
/// ignored, except Shutdown, which ends the actor unless `exits_on_shutdown` is false.
struct ActorScript {
    std::map<CommandKind, std::deque<Reaction>> on {};
    bool exits_on_shutdown { true };
    std::chrono::steady_clock::duration step { 1s };
};

/// The commands the actor took, each with the time it took it.
class TakenCommands {
public:
    void record(CommandKind kind, rt::Clock::SteadyTime when)
    {
        std::lock_guard lock { m_mutex };
        m_taken.emplace_back(kind, when);
    }
    std::vector<CommandKind> kinds() const
    {
        std::lock_guard lock { m_mutex };
        std::vector<CommandKind> kinds;
        for (auto const& [kind, when] : m_taken)
            kinds.push_back(kind);
        return kinds;
    }
    /// When the first command of the kind was taken; none when it never was.
    std::optional<rt::Clock::SteadyTime> first(CommandKind kind) const
    {
        std::lock_guard lock { m_mutex };
        for (auto const& [taken, when] : m_taken)
            if (taken == kind)
                return when;
        return std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<CommandKind, rt::Clock::SteadyTime>> m_taken;
};

inline boost::asio::awaitable<void> run_scripted_actor(rt::MailboxReceiver<ActorCommand> mailbox, rt::LatestSender<InstanceState> states,
    std::shared_ptr<ActorCells> cells, ActorScript script, rt::Clock* clock, std::shared_ptr<TakenCommands> taken)
{
    for (;;) {
        auto command = co_await mailbox.recv();
        if (!command)
            co_return;
        ++cells->received_commands;
        auto const kind = command->kind();
        taken->record(kind, clock->now());
        auto& reactions = script.on[kind];
        if (reactions.empty()) {
            if (kind == CommandKind::Shutdown && script.exits_on_shutdown)
                co_return;
            continue;
        }
        auto reaction = std::move(reactions.front());
        reactions.pop_front();
        for (auto& state : reaction.states) {
            co_await clock->wait_for(script.step);
            states.set(std::move(state));
        }
        if (reaction.ends)
            co_return;
    }
}

/// A handle whose actor the test scripts.
struct ScriptedActor {
    ActorHandle handle;
    std::shared_ptr<TakenCommands> taken { std::make_shared<TakenCommands>() };
};

/// A handle with the channels and cells the real actor's has, and its two actor-side ends.
struct HandleParts {
    ActorHandle handle;
    rt::MailboxReceiver<ActorCommand> mailbox;
    rt::LatestSender<InstanceState> states;
};

inline HandleParts make_handle_parts(InstanceState initial, core::InstanceSpec spec = {})
{
    auto [sender, receiver] = rt::make_mailbox<ActorCommand>(mailbox_capacity);
    HandleParts parts { {}, std::move(receiver), rt::LatestSender<InstanceState> { std::move(initial) } };
    parts.handle.mailbox = std::move(sender);
    parts.handle.state = parts.states.subscribe();
    parts.handle.spec_sender = std::make_shared<rt::LatestSender<core::InstanceSpec>>(std::move(spec));
    parts.handle.settings_sender = std::make_shared<rt::LatestSender<SavedSettings>>(SavedSettings {});
    parts.handle.install_permits = InstallPermits::make(1);
    parts.handle.cells = std::make_shared<ActorCells>();
    return parts;
}

/// Starts the scripted actor on `executor`; it runs once the executor's context does.
inline ScriptedActor start_scripted_actor(boost::asio::any_io_executor executor, rt::Clock& clock, InstanceState initial, ActorScript script)
{
    auto parts = make_handle_parts(std::move(initial));
    ScriptedActor actor { parts.handle };
    auto task = run_scripted_actor(std::move(parts.mailbox), std::move(parts.states), parts.handle.cells, std::move(script), &clock, actor.taken);
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    return actor;
}

/// A handle whose actor has already ended: the mailbox and the state channel are closed, `last` stays published.
inline ActorHandle ended_actor_handle(InstanceState last)
{
    auto parts = make_handle_parts(std::move(last));
    return parts.handle; // The actor's ends go with `parts`.
}

/// Runs `work` on `io` to its end while `clock` stands in for time: whenever nothing can run and someone waits on
/// the clock, it moves on by `step`. Work on the blocking pool is given time to post back first.
template<typename T>
T drive(boost::asio::io_context& io, rt::ManualClock& clock, std::chrono::steady_clock::duration step, boost::asio::awaitable<T> work)
{
    io.restart(); // An earlier drive that left no work behind stopped the context.
    auto guard = boost::asio::make_work_guard(io);
    std::exception_ptr failure;
    std::optional<T> result;
    bool done = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            result.emplace(std::move(value));
        done = true;
    });
    while (!done) {
        if (io.poll() > 0)
            continue;
        if (io.run_one_for(std::chrono::milliseconds(1)) > 0)
            continue;
        if (clock.waiters() > 0)
            clock.advance(step);
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace ward::instance::testing

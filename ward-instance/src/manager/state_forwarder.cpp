#include <ward/instance/manager/state_forwarder.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

/// How the worker task ended, written by its completion handler.
struct WorkerEnd {
    rt::LatestSender<bool> done { false };
    std::optional<std::string> failure;
};

std::string failure_text(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

std::optional<TransitionKind> classify_state_change(InstanceState const& previous, InstanceState const& next)
{
    switch (next.kind()) {
    case StateKind::Running:
        if (previous.kind() == StateKind::Starting && next.get_if<state::Running>()->health == Health::Healthy)
            return TransitionKind::Started;
        return std::nullopt;
    case StateKind::Stopped:
        if (previous.kind() == StateKind::Running || previous.kind() == StateKind::Stopping)
            return TransitionKind::Stopped;
        if (previous.kind() == StateKind::Updating)
            return TransitionKind::UpdateFinished;
        return std::nullopt;
    case StateKind::Starting:
        if (previous.kind() == StateKind::Updating)
            return TransitionKind::UpdateFinished;
        return std::nullopt;
    case StateKind::Crashed:
        if (next.get_if<state::Crashed>()->attempt == 1)
            return TransitionKind::Crashed;
        return std::nullopt;
    case StateKind::CrashLoop: return TransitionKind::CrashLoop;
    case StateKind::Updating:
        if (previous.kind() != StateKind::Updating)
            return TransitionKind::UpdateStarted;
        return std::nullopt;
    case StateKind::NotInstalled:
    case StateKind::Installing:
    case StateKind::Stopping:
    case StateKind::Broken: return std::nullopt;
    }
    return std::nullopt;
}

std::pair<TransitionSender, TransitionReceiver> make_transition_queue()
{
    return rt::make_mailbox<TransitionNote>(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<void> run_state_forwarder(StateForwarderInput input)
{
    auto const instance = input.instance.text();
    auto [transitions, worker_queue] = make_transition_queue();

    auto end = std::make_shared<WorkerEnd>();
    auto worker_done = end->done.subscribe();
    if (input.worker) {
        NotificationWorkerInput worker_input {
            .instance = input.instance,
            .slug = input.slug,
            .install_dir = input.install_dir,
            .transitions = std::move(worker_queue),
            .notifier = input.notifier,
            .steam = input.steam,
        };
        auto worker = input.worker(std::move(worker_input));
        // NB: the executor and the handler are named first; g++ 12 destroys a lambda built inside a full
        // expression holding a co_await twice.
        auto executor = co_await asio::this_coro::executor;
        auto on_end = [end](std::exception_ptr failure) {
            if (failure)
                end->failure = failure_text(failure);
            end->done.set(true);
        };
        asio::co_spawn(executor, std::move(worker), std::move(on_end));
    } else {
        worker_queue.close();
        end->done.set(true);
    }

    auto previous = std::move(input.initial);
    for (;;) {
        auto next = co_await input.states.changed();
        if (!next)
            break; // The actor has ended.
        publish_event(input.events, make_event(input.instance, event::State { *next }));
        if (auto kind = classify_state_change(previous, *next)) {
            // A worker that has gone closed the queue; the note is dropped without a word.
            (void)transitions.try_send(TransitionNote { .kind = *kind, .state = *next });
        }
        previous = std::move(*next);
    }

    // The worker drains what is queued once the last sender is gone, then ends.
    transitions = TransitionSender {};
    // NB: the awaited value is named first; g++ 12 miscompiles a co_await inside a condition.
    while (!worker_done.current()) {
        auto const changed = co_await worker_done.changed();
        if (!changed)
            break;
    }
    if (end->failure)
        rt::log::warn(registry_target, "notification worker failed", { { "instance", instance }, { "error", *end->failure } });
    rt::log::debug(registry_target, "state forwarder exiting", { { "instance", instance } });
}

} // namespace ward::instance

#pragma once

// The state forwarder: one task per registered instance that follows the actor's published state, publishes every
// change as a `State` manager event, and hands the transitions worth a notification (started, stopped, first
// crash, crash loop, update started and finished) to the instance's notification worker, which it starts and
// waits for at its end.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/notifier.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/manager/events.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>

namespace ward::instance {

/// A notable change of one instance's state; the codes' order is relied on by the notification worker.
enum class TransitionKind : std::uint64_t { Started, Stopped, Crashed, CrashLoop, UpdateStarted, UpdateFinished };

/// A transition with the new state that caused it.
struct TransitionNote {
    TransitionKind kind { TransitionKind::Started };
    InstanceState state;
    bool operator==(TransitionNote const&) const = default;
};

/// What the pair (previous, next) raises, if anything: Starting -> Running Healthy is Started; Running or Stopping
/// -> Stopped is Stopped; anything -> Crashed with attempt 1 is Crashed; anything -> CrashLoop is CrashLoop;
/// anything but Updating -> Updating is UpdateStarted; Updating -> Stopped or Starting is UpdateFinished.
std::optional<TransitionKind> classify_state_change(InstanceState const& previous, InstanceState const& next);

/// The queue from the forwarder to its worker: unbounded, so the forwarder never waits on the worker.
using TransitionSender = rt::MailboxSender<TransitionNote>;
using TransitionReceiver = rt::MailboxReceiver<TransitionNote>;
std::pair<TransitionSender, TransitionReceiver> make_transition_queue();

/// What the notification worker is started with; it runs until the queue is closed and drained.
struct NotificationWorkerInput {
    core::InstanceId instance {};
    std::string slug {};
    std::filesystem::path install_dir {};
    TransitionReceiver transitions {};
    core::NotifierHandle notifier {};
    std::shared_ptr<core::SteamOps> steam {};
};

/// The worker's task body. It must call a named coroutine (never be a capturing lambda coroutine itself).
using NotificationWorker = std::function<boost::asio::awaitable<void>(NotificationWorkerInput)>;

/// What the forwarder is started with.
struct StateForwarderInput {
    core::InstanceId instance {};
    std::string slug {};
    std::filesystem::path install_dir {};
    /// A receiver of its own of the actor's state channel, and the state it held at registration (the first
    /// previous state).
    rt::LatestReceiver<InstanceState> states {};
    InstanceState initial {};
    EventSender events {};
    core::NotifierHandle notifier {};
    std::shared_ptr<core::SteamOps> steam {};
    /// Empty: no worker runs and transitions are dropped.
    NotificationWorker worker {};
};

/// The task body, started detached at registration; ends once the actor's state channel has closed and the worker
/// has finished what was queued.
boost::asio::awaitable<void> run_state_forwarder(StateForwarderInput input);

} // namespace ward::instance

#pragma once

// Stopping one instance through its actor: a graceful stop within a budget, a forced kill when the budget runs out,
// then the actor is told to end and its task is awaited. The manager never touches the server process here: every
// step is a command in the actor's mailbox, observed on its state channel. Each limit that elapses becomes an
// outcome, never an aborted task. Log target `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <ward/core/model/uuid.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/actor/handle.h>
#include <ward/instance/actor/state.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// How one instance's stop ended. AlreadyStopped and Stopped are clean, Forced and Failed are not.
struct StopOutcome {
    enum class Kind : std::uint8_t {
        AlreadyStopped, // Not busy when the stop began; no stop was requested.
        Stopped,        // The graceful stop settled within the budget without a forced phase.
        Forced,         // Down, but only through a forced kill (ours after the budget, or the actor's own).
        Failed,         // Not confirmed down; `text` says why.
    };

    Kind kind { Kind::AlreadyStopped };
    std::string text {}; // Only for Failed.

    static StopOutcome already_stopped() { return { Kind::AlreadyStopped, {} }; }
    static StopOutcome stopped() { return { Kind::Stopped, {} }; }
    static StopOutcome forced() { return { Kind::Forced, {} }; }
    static StopOutcome failed(std::string text) { return { Kind::Failed, std::move(text) }; }

    bool clean() const { return kind == Kind::AlreadyStopped || kind == Kind::Stopped; }
    /// "AlreadyStopped", "Stopped", "Forced", or "Failed: <text>": the log's `outcome` and `was` fields.
    std::string display() const;

    bool operator==(StopOutcome const&) const = default;
};

/// The result of one stop.
struct ShutdownRow {
    std::string slug;
    StopOutcome outcome;
    core::InstanceId instance;

    bool operator==(ShutdownRow const&) const = default;
};

/// Starting, Running, Stopping and Updating; every other state counts as settled.
bool is_busy_state(InstanceState const& state);

/// The fixed limits after the graceful budget.
inline constexpr std::chrono::seconds force_act_limit { 30 };    // For the actor to act on StopForce.
inline constexpr std::chrono::seconds force_settle_limit { 30 }; // For the instance to settle after it.
inline constexpr std::chrono::seconds actor_exit_limit { 30 };   // For the actor's task to end after Shutdown.

/// Waits for room in the actor's mailbox and enqueues the command; false only once the actor's task has ended.
/// The wait for room has no limit.
boost::asio::awaitable<bool> mailbox_send(ActorHandle handle, ActorCommand command);

/// Completes once the published state is not busy or the state channel has closed (the actor's task ended). No
/// limit of its own: callers wrap it in one.
boost::asio::awaitable<void> wait_until_settled(rt::LatestReceiver<InstanceState> states);

/// Stops the instance and ends its actor; never fails as an operation (every problem is a Failed outcome). Takes
/// at most `budget` plus the three fixed limits, plus any wait for room in a full mailbox. Times everything on
/// `clock`, which must outlive the call. Owns the handle and drops it on return.
boost::asio::awaitable<ShutdownRow> stop_instance(std::string slug, std::chrono::milliseconds budget, ActorHandle handle, core::InstanceId id, rt::Clock& clock);

} // namespace ward::instance

template<>
struct fmt::formatter<ward::instance::StopOutcome> : fmt::formatter<std::string_view> {
    auto format(ward::instance::StopOutcome const& value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(value.display(), context);
    }
};

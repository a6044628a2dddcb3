#pragma once

// The armed timed stops of the manager's instances, in memory only: at most one per instance, each with its
// deadline, the operator's optional message, the handle that aborts its countdown and the token of its arming.
// One plain mutex guards the map; it is held only for a look-up, an insert or a removal, never across a wait. The
// StopScheduled and StopCancelled events are published under it (the broadcast never waits), so the last event a
// window saw for an instance always matches the map: a racing arm and cancel can never leave "cancelled" on screen
// for a stop that will fire.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <ward/core/model/uuid.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>

namespace ward::instance {

/// The abort of one countdown: its task ends at its next wait once aborted (or once every handle is gone).
class CountdownAbort {
public:
    /// A fresh abort and the receiver its countdown waits on beside every sleep.
    static std::pair<CountdownAbort, rt::LatestReceiver<bool>> make();

    void abort() const
    {
        if (m_sender)
            m_sender->set(true);
    }

private:
    std::shared_ptr<rt::LatestSender<bool>> m_sender;
};

/// One armed stop of an instance.
struct ArmedStop {
    /// When the server is to be down (wall clock).
    std::chrono::system_clock::time_point deadline {};
    std::optional<std::string> message {};
    CountdownAbort countdown {};
    /// Names this arming; a countdown whose token is no longer in the map was replaced or cancelled.
    std::uint64_t token { 0 };

    /// The deadline in Unix milliseconds, as the front end shows it.
    std::int64_t deadline_unix_ms() const;
};

/// What the instance listing shows of an armed stop.
struct PendingStop {
    std::chrono::system_clock::time_point deadline {};
    std::optional<std::string> message {};
    bool operator==(PendingStop const&) const = default;
};

/// The manager's armed stops and the counter that mints their tokens.
class ArmedStops {
public:
    /// Under the lock: removes and aborts the instance's previous stop, mints a token, lets `start` spawn the
    /// countdown for it, inserts the stop `start` answers and calls `armed` (which must not wait). Answers the token.
    std::uint64_t arm(core::InstanceId id, std::function<ArmedStop(std::uint64_t token)> const& start, std::function<void()> const& armed = {});
    /// Removes the instance's stop and aborts its countdown; false when there was none. `cancelled` is called
    /// under the lock when there was one (it must not wait).
    bool cancel(core::InstanceId id, std::function<void()> const& cancelled = {});
    /// Under the lock: when the instance's stop still carries `token`, removes it and calls `fire` (which must
    /// not wait) and answers true; false when it was replaced or cancelled.
    bool fire_if_current(core::InstanceId id, std::uint64_t token, std::function<void()> const& fire);
    /// The same removal for a countdown that calls its own stop off: `ended` is called under the lock (it must
    /// not wait) when the stop still carried `token`.
    bool end_if_current(core::InstanceId id, std::uint64_t token, std::function<void()> const& ended) { return fire_if_current(id, token, ended); }
    /// Aborts and forgets every armed stop (the application is ending); answers how many there were.
    std::size_t cancel_all();

    std::optional<PendingStop> pending(core::InstanceId id) const;
    std::optional<std::uint64_t> token(core::InstanceId id) const;

private:
    /// With the lock held.
    std::optional<ArmedStop> remove_armed_stop(core::InstanceId id);

    mutable std::mutex m_mutex;
    std::unordered_map<core::InstanceId, ArmedStop> m_stops;
    std::atomic<std::uint64_t> m_arming_counter { 0 };
};

} // namespace ward::instance

/*
 * Keeps at most one armed stop per instance id in a map guarded by a mutex. Each arming draws a
 * new token, and a countdown hands that token back when it comes due, so one that was replaced or
 * cancelled no longer matches and its stop does not fire. Abort signals only tell a countdown to
 * quit early; the token check under the lock settles the race.
 */
#include <ward/instance/schedule/armed_stops.h>

#include <utility>

namespace ward::instance {

std::pair<CountdownAbort, rt::LatestReceiver<bool>> CountdownAbort::make()
{
    CountdownAbort abort;
    abort.m_sender = std::make_shared<rt::LatestSender<bool>>(false);
    // Subscribed before the return, since the move there empties the abort's sender pointer.
    auto receiver = abort.m_sender->subscribe();
    return { std::move(abort), std::move(receiver) };
}

std::int64_t ArmedStop::deadline_unix_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
}

// Takes no lock itself: arm and cancel call it with m_mutex held.
std::optional<ArmedStop> ArmedStops::remove_armed_stop(core::InstanceId id)
{
    auto found = m_stops.find(id);
    if (found == m_stops.end())
        return std::nullopt;
    auto removed = std::move(found->second);
    m_stops.erase(found);
    return removed;
}

std::uint64_t ArmedStops::arm(core::InstanceId id, std::function<ArmedStop(std::uint64_t token)> const& start, std::function<void()> const& armed)
{
    std::lock_guard lock { m_mutex };
    if (auto previous = remove_armed_stop(id))
        previous->countdown.abort();
    auto const token = ++m_arming_counter;
    auto stop = start(token);
    // Overwrites whatever token start left in the stop, so the map holds the one this arming drew.
    stop.token = token;
    m_stops.insert_or_assign(id, std::move(stop));
    if (armed)
        armed();
    return token;
}

bool ArmedStops::cancel(core::InstanceId id, std::function<void()> const& cancelled)
{
    std::optional<ArmedStop> removed;
    {
        std::lock_guard lock { m_mutex };
        removed = remove_armed_stop(id);
        if (removed && cancelled)
            cancelled();
    }
    if (!removed)
        return false;
    removed->countdown.abort();
    return true;
}

bool ArmedStops::fire_if_current(core::InstanceId id, std::uint64_t token, std::function<void()> const& fire)
{
    std::lock_guard lock { m_mutex };
    auto found = m_stops.find(id);
    // With token 3 armed and then replaced by token 4, the countdown holding 3 ends here and the
    // entry for 4 stays.
    if (found == m_stops.end() || found->second.token != token)
        return false;
    m_stops.erase(found);
    fire();
    return true;
}

std::size_t ArmedStops::cancel_all()
{
    std::unordered_map<core::InstanceId, ArmedStop> removed;
    {
        std::lock_guard lock { m_mutex };
        // Emptying the map under the lock already disarms these stops; the aborts can follow
        // outside it.
        removed.swap(m_stops);
    }
    for (auto const& [id, stop] : removed)
        stop.countdown.abort();
    return removed.size();
}

std::optional<PendingStop> ArmedStops::pending(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_stops.find(id);
    if (found == m_stops.end())
        return std::nullopt;
    return PendingStop { .deadline = found->second.deadline, .message = found->second.message };
}

std::optional<std::uint64_t> ArmedStops::token(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_stops.find(id);
    if (found == m_stops.end())
        return std::nullopt;
    return found->second.token;
}

} // namespace ward::instance

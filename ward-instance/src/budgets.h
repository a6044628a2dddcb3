#pragma once

// Small conversions of budgets and deadlines that the actor and the manager share.

#include <chrono>
#include <cstdint>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// A budget in whole seconds, for log fields and operator texts.
inline std::int64_t whole_seconds(std::chrono::milliseconds duration) { return std::chrono::duration_cast<std::chrono::seconds>(duration).count(); }

/// The deadline `budget` from now, or `limit` when that comes first.
inline rt::Deadline earlier(rt::Clock& clock, std::chrono::milliseconds budget, rt::Deadline const& limit)
{
    auto at = clock.now() + budget;
    if (limit.at && *limit.at < at)
        at = *limit.at;
    return rt::Deadline::at_time(clock, at);
}

} // namespace ward::instance

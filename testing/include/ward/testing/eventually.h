#pragma once

// Waiting on the test's thread for something the code under test makes true on another thread.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ward::testing {

/// How long `eventually` waits by default: long, because the wait ends on its event and a loaded machine may be slow
/// to get there; only a test that hangs ever spends it.
inline constexpr std::chrono::milliseconds eventually_budget { 60'000 };

/// Polls `condition` until it holds (true) or `budget` has passed (false). The pause between polls starts short and
/// grows a little, so a quick event is seen at once and a slow one costs no busy loop; the pause is never what passes.
template<std::predicate Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds budget = eventually_budget)
{
    auto const deadline = std::chrono::steady_clock::now() + budget;
    auto pause = std::chrono::microseconds { 50 };
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds { 2'000 });
    }
    return true;
}

/// Reads `read()` until `accept` holds for what it answered or `budget` has passed, and answers the last value read,
/// so that a failed wait can say where it stood.
template<std::invocable Read, typename Accept>
    requires std::predicate<Accept&, std::invoke_result_t<Read&> const&>
std::invoke_result_t<Read&> eventually_seen(Read&& read, Accept&& accept, std::chrono::milliseconds budget = eventually_budget)
{
    std::optional<std::invoke_result_t<Read&>> seen;
    eventually(
        [&] {
            seen.emplace(read());
            return accept(std::as_const(*seen));
        },
        budget);
    return std::move(*seen);
}

} // namespace ward::testing

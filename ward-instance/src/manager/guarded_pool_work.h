#pragma once

// Blocking work that owns the world-operation guard it runs under. The guard travels into the work on the blocking
// pool and comes back with the answer, so the install stays claimed exactly as long as the work really runs: an
// awaiting task that is cancelled stops waiting at once, and the guard then ends on the pool thread when the work
// returns (with the answer nobody reads), never earlier.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/wakeup.h>
#include <ward/rt/error.h>
#include <ward/rt/thread_priority.h>

namespace ward::instance::detail {

/// The work's value, or the text of the exception that ended it without one; and the guard, handed back.
template<typename T>
struct GuardedAnswer {
    std::expected<T, std::string> value;
    WorldOpGuard guard;
};

template<typename T>
struct GuardedSlot {
    std::mutex mutex;
    std::optional<GuardedAnswer<T>> answer;
    rt::WakeList wake_list;
};

/// The awaiting side's view of the slot, a source for `first_ready`.
template<typename T>
struct GuardedSource {
    std::shared_ptr<GuardedSlot<T>> slot;
    bool ready()
    {
        std::lock_guard lock { slot->mutex };
        return slot->answer.has_value();
    }
    rt::WakeList& wake_list() { return slot->wake_list; }
};

/// Runs `work()` (returning T) on the blocking pool with `guard` moved into it. Answers the value and the guard,
/// or nothing when the awaiting task was cancelled first (the work then keeps the guard until it returns). With a
/// `lowered` priority the work runs on a thread of its own at that priority (the pool thread waits for it), so the
/// pool's threads keep theirs.
template<typename T, typename Work>
boost::asio::awaitable<std::optional<GuardedAnswer<T>>> run_guarded_on_pool(WorldOpGuard guard, Work work, std::optional<rt::WorkPriority> lowered = std::nullopt)
{
    auto slot = std::make_shared<GuardedSlot<T>>();
    boost::asio::post(rt::blocking_pool(), [slot, guard = std::move(guard), work = std::move(work), lowered]() mutable {
        auto held = std::move(guard); // Owned here from now on, whoever still waits for the answer.
        std::expected<T, std::string> value = [&]() -> std::expected<T, std::string> {
            try {
                if (lowered)
                    return rt::run_lowered(*lowered, [&work] { return work(); });
                return work();
            } catch (...) {
                return std::unexpected(rt::exception_text(std::current_exception()));
            }
        }();
        {
            std::lock_guard lock { slot->mutex };
            slot->answer.emplace(GuardedAnswer<T> { std::move(value), std::move(held) });
        }
        slot->wake_list.wake_all();
    });
    GuardedSource<T> source { slot };
    auto const woke = co_await rt::first_ready(source);
    if (!woke)
        co_return std::nullopt;
    std::lock_guard lock { slot->mutex };
    co_return std::exchange(slot->answer, std::nullopt);
}

} // namespace ward::instance::detail

#pragma once

// first_ready: waits until one of several sources is ready and answers the first ready one in the order given,
// so an earlier source always wins over a later one that became ready at the same time. Asio's `||` cannot do
// this: it has no priority and cancels the losers' operations.
//
// A source is anything with `bool ready()` and `WakeList& wake_list()` (the channel receivers), or a Deadline.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <ward/rt/channel/wakeup.h>
#include <ward/rt/clock.h>

namespace ward::rt {

/// A source that becomes ready at a point in time of its clock (the real one when none is named); an empty
/// deadline never does.
struct Deadline {
    std::optional<Clock::SteadyTime> at;
    Clock* clock { nullptr };

    static Deadline never() { return {}; }
    static Deadline in(std::chrono::steady_clock::duration d) { return in(real_clock(), d); }
    static Deadline in(Clock& clock, std::chrono::steady_clock::duration d) { return { clock.now() + d, &clock }; }
    static Deadline at_time(Clock& clock, Clock::SteadyTime when) { return { when, &clock }; }

    Clock& source_clock() const { return clock ? *clock : real_clock(); }
    bool ready() const { return at && source_clock().now() >= *at; }
};

namespace detail {

template<typename S>
void subscribe_source(S& source, std::shared_ptr<Wakeup> const& wakeup)
{
    if constexpr (!std::is_same_v<std::remove_cv_t<S>, Deadline>)
        source.wake_list().add(wakeup);
}

template<typename S>
void unsubscribe_source(S& source, Wakeup const* wakeup)
{
    if constexpr (!std::is_same_v<std::remove_cv_t<S>, Deadline>)
        source.wake_list().remove(wakeup);
}

template<typename S>
void note_deadline(S const& source, Deadline const*& earliest)
{
    if constexpr (std::is_same_v<std::remove_cv_t<S>, Deadline>)
        if (source.at && (!earliest || *source.at < *earliest->at))
            earliest = &source;
}

} // namespace detail

/// The index of the first ready source in argument order, or nothing when the wait was cancelled.
template<typename... Sources>
asio::awaitable<std::optional<std::size_t>> first_ready(Sources&... sources)
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<Wakeup>(executor);
    (detail::subscribe_source(sources, wakeup), ...);
    struct Unsubscribe {
        std::function<void()> run;
        ~Unsubscribe() { run(); }
    } unsubscribe { [&] { (detail::unsubscribe_source(sources, wakeup.get()), ...); } };

    for (;;) {
        std::optional<std::size_t> winner;
        std::size_t index = 0;
        ((winner || !sources.ready() ? void(++index) : void(winner = index)), ...);
        if (winner)
            co_return winner;

        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return std::nullopt;

        // Deadlines of one wait share a clock; the earliest one's clock times the sleep.
        Deadline const* earliest = nullptr;
        (detail::note_deadline(sources, earliest), ...);
        if (earliest) {
            co_await (wakeup->wait() || earliest->source_clock().wait_until(*earliest->at));
        } else {
            co_await wakeup->wait();
        }
    }
}

} // namespace ward::rt

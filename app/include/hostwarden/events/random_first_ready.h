#pragma once
// first_ready with a chosen first source: the sources are looked at in turn from `first`, so when several are
// ready none of them always wins. The poll task and the join worker draw `first` at random for every wait, since
// first_ready alone prefers its earliest argument.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <ward/rt/channel/first_ready.h>

namespace hostwarden::events {

/// A source that takes part in a wait only while `enabled`; otherwise it is never ready.
template<typename S>
struct SourceWhen {
    S& source;
    bool enabled;

    bool ready() { return enabled && source.ready(); }
    ward::rt::WakeList& wake_list() { return source.wake_list(); }
};

template<typename S>
SourceWhen<S> source_when(S& source, bool enabled) { return { source, enabled }; }

namespace detail {

template<std::size_t Rotation, typename Tuple, std::size_t... I>
boost::asio::awaitable<std::optional<std::size_t>> first_ready_rotated(Tuple& sources, std::index_sequence<I...>)
{
    constexpr std::size_t count = sizeof...(I);
    auto winner = co_await ward::rt::first_ready(std::get<(I + Rotation) % count>(sources)...);
    if (!winner)
        co_return std::nullopt;
    co_return (*winner + Rotation) % count;
}

template<typename Tuple, std::size_t... R>
boost::asio::awaitable<std::optional<std::size_t>> first_ready_dispatch(std::size_t first, Tuple& sources, std::index_sequence<R...>)
{
    using Wait = boost::asio::awaitable<std::optional<std::size_t>> (*)(Tuple&, std::make_index_sequence<sizeof...(R)>);
    static constexpr std::array<Wait, sizeof...(R)> waits { &first_ready_rotated<R, Tuple>... };
    co_return co_await waits[first % sizeof...(R)](sources, std::make_index_sequence<sizeof...(R)> {});
}

} // namespace detail

/// The index (in argument order) of a ready source, looking from `first` on and wrapping around; nothing when the
/// wait was cancelled.
template<typename... Sources>
boost::asio::awaitable<std::optional<std::size_t>> first_ready_from(std::size_t first, Sources&... sources)
{
    std::tuple<Sources&...> all { sources... };
    co_return co_await detail::first_ready_dispatch(first, all, std::index_sequence_for<Sources...> {});
}

/// Draws which source a wait looks at first: `pick(count)` answers an index below `count`.
using FirstSourcePicker = std::function<std::size_t(std::size_t count)>;

/// A picker over a generator of its own, seeded from the system's random source.
inline FirstSourcePicker random_first_source()
{
    auto engine = std::make_shared<std::minstd_rand>(std::random_device {}());
    return [engine](std::size_t count) { return std::uniform_int_distribution<std::size_t> { 0, count - 1 }(*engine); };
}

} // namespace hostwarden::events

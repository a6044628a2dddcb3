#pragma once

// Slow work the actor offloads to a task of its own, so that its own task keeps serving the mailbox meanwhile: the work
// owns what it touches (copies, shared pointers), publishes its answer on a channel the actor waits on with first_ready
// (together with the mailbox), and can be asked to give up through its cancellation slot. Work the actor abandons ends
// on its own with nothing it refers to gone. An exception out of the work becomes an answer too (its text), so a waiter
// is never left waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/clock.h>
#include <ward/rt/error.h>

namespace ward::instance::detail {

/// The work's value, or the text of the failure that ended the task without one.
template<typename T>
using OffloadedAnswer = std::expected<T, std::string>;

template<typename T>
struct OffloadedState {
    rt::LatestSender<std::optional<OffloadedAnswer<T>>> answer { std::nullopt };
    boost::asio::cancellation_signal cancel;
};

/// The actor's end of one piece of work. `done` is the first_ready source; `answer()` is nothing until it ended.
template<typename T>
struct OffloadedWork {
    std::shared_ptr<OffloadedState<T>> state;
    rt::LatestReceiver<std::optional<OffloadedAnswer<T>>> done;

    std::optional<OffloadedAnswer<T>> answer() const { return done.current(); }
    void cancel() { state->cancel.emit(boost::asio::cancellation_type::terminal); }
};

template<typename T>
boost::asio::awaitable<void> run_offloaded(std::shared_ptr<OffloadedState<T>> state, boost::asio::awaitable<T> work)
{
    auto value = co_await std::move(work);
    state->answer.set(std::optional<OffloadedAnswer<T>> { OffloadedAnswer<T> { std::move(value) } });
}

/// Starts `work` as a task of its own on `executor`; the answer is the actor's end of it.
template<typename T>
OffloadedWork<T> start_offloaded(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work)
{
    auto state = std::make_shared<OffloadedState<T>>();
    OffloadedWork<T> handle { state, state->answer.subscribe() };
    auto task = run_offloaded<T>(state, std::move(work));
    auto on_end = [state](std::exception_ptr failure) {
        if (failure && !state->answer.current())
            state->answer.set(std::optional<OffloadedAnswer<T>> { std::unexpected(rt::exception_text(failure)) });
    };
    boost::asio::co_spawn(executor, std::move(task), boost::asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_end)));
    return handle;
}

/// Asks the work to give up and waits up to `budget` on `clock` for it to report its end; false when it did not.
template<typename T>
boost::asio::awaitable<bool> cancel_and_settle(OffloadedWork<T>& work, rt::Clock& clock, std::chrono::milliseconds budget)
{
    work.cancel();
    if (work.answer())
        co_return true;
    auto settle = rt::Deadline::in(clock, budget);
    auto first = co_await rt::first_ready(work.done, settle);
    co_return first && *first == 0;
}

} // namespace ward::instance::detail

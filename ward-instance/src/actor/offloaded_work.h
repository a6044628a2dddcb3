#pragma once

// Slow work of the actor run as a task of its own beside the actor's task: the work owns what it touches (copies,
// shared pointers), publishes its answer on a channel the actor waits on with first_ready (beside the mailbox), and
// can be asked to give up through its cancellation slot. Work the actor abandons ends on its own with nothing it
// refers to gone. An exception out of the work becomes an answer too (its text), so a waiter is never left waiting.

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
using BesideAnswer = std::expected<T, std::string>;

template<typename T>
struct BesideState {
    rt::LatestSender<std::optional<BesideAnswer<T>>> answer { std::nullopt };
    boost::asio::cancellation_signal cancel;
};

/// The actor's end of one piece of work. `done` is the first_ready source; `answer()` is nothing until it ended.
template<typename T>
struct Beside {
    std::shared_ptr<BesideState<T>> state;
    rt::LatestReceiver<std::optional<BesideAnswer<T>>> done;

    std::optional<BesideAnswer<T>> answer() const { return done.current(); }
    void cancel() { state->cancel.emit(boost::asio::cancellation_type::terminal); }
};

template<typename T>
boost::asio::awaitable<void> run_beside(std::shared_ptr<BesideState<T>> state, boost::asio::awaitable<T> work)
{
    auto value = co_await std::move(work);
    state->answer.set(std::optional<BesideAnswer<T>> { BesideAnswer<T> { std::move(value) } });
}

/// Starts `work` on `executor`.
template<typename T>
Beside<T> start_beside(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work)
{
    auto state = std::make_shared<BesideState<T>>();
    Beside<T> beside { state, state->answer.subscribe() };
    auto task = run_beside<T>(state, std::move(work));
    auto on_end = [state](std::exception_ptr failure) {
        if (failure && !state->answer.current())
            state->answer.set(std::optional<BesideAnswer<T>> { std::unexpected(rt::exception_text(failure)) });
    };
    boost::asio::co_spawn(executor, std::move(task), boost::asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_end)));
    return beside;
}

/// Asks the work to give up and waits up to `budget` on `clock` for it to report its end; false when it did not.
template<typename T>
boost::asio::awaitable<bool> cancel_and_settle(Beside<T>& work, rt::Clock& clock, std::chrono::milliseconds budget)
{
    work.cancel();
    if (work.answer())
        co_return true;
    auto settle = rt::Deadline::in(clock, budget);
    auto first = co_await rt::first_ready(work.done, settle);
    co_return first && *first == 0;
}

} // namespace ward::instance::detail

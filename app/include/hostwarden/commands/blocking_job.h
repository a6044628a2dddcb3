#pragma once
// A command's blocking job: the work runs on the blocking pool and the command waits for it. A job that does not
// finish (it threw) answers the command's "blocking task failed: <why>" text instead of ending the process.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <hostwarden/commands/instance_command.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

template<typename Work>
boost::asio::awaitable<std::expected<std::invoke_result_t<Work&>, std::string>> run_blocking_job(std::string command, Work work)
{
    using Result = std::invoke_result_t<Work&>;
    using Joined = std::expected<Result, std::string>;
    // NB: named, not a temporary: g++ 12 destroys a lambda prvalue argument of a coroutine twice.
    auto guarded = [work = std::move(work)]() mutable -> Joined {
        try {
            return work();
        } catch (std::exception const& failure) {
            return std::unexpected(std::string { failure.what() });
        } catch (...) {
            return std::unexpected(std::string { "the job ended with an unknown exception" });
        }
    };
    auto joined = co_await ward::rt::on_blocking_pool(std::move(guarded));
    if (!joined)
        co_return std::unexpected(blocking_task_failed(command, joined.error()));
    co_return std::move(joined);
}

} // namespace hostwarden::commands

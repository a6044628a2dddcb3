/*
 * Turns a child's end into an ExitStatus, either by blocking in waitid or by awaiting a readable
 * pidfd and then reaping without blocking.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/wait.h>
#include <ward/proc/child_exit.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {

ProcResult<ExitStatus> reap(pid_t pid, int flags)
{
    siginfo_t info {};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags) == 0)
            break;
        if (errno != EINTR)
            return std::unexpected(ProcError::io(errno));
    }
    // Under WNOHANG, waitid also succeeds when the child has not exited yet, leaving si_pid 0;
    // EAGAIN tells wait_child_exit to wait again.
    if (info.si_pid == 0)
        return std::unexpected(ProcError::io(EAGAIN));
    if (info.si_code == CLD_EXITED)
        return ExitStatus { info.si_status, 0 };
    // Here a signal ended the child, so si_status is its number: SIGKILL gives { nullopt, 9 },
    // while exit(3) gives { 3, 0 } above.
    return ExitStatus { std::nullopt, info.si_status };
}

} // namespace

ProcResult<ExitStatus> reap_child_blocking(pid_t pid) { return reap(pid, 0); }

asio::awaitable<ProcResult<ExitStatus>> wait_child_exit(pid_t pid, rt::UniqueFd pidfd)
{
    // The descriptor takes over the pidfd and closes it when the coroutine ends.
    asio::posix::stream_descriptor descriptor { co_await asio::this_coro::executor, pidfd.release() };
    for (;;) {
        auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return std::unexpected(ProcError::io("the wait for the child was cancelled", ECANCELED));
        if (ec)
            co_return std::unexpected(ProcError::io(ec.message(), ec.value()));
        // A readable pidfd means the child has exited; the reap does not block.
        auto status = reap(pid, WNOHANG);
        // Any other error, such as ECHILD for a child already reaped, ends the wait.
        if (status || status.error().os_code != EAGAIN)
            co_return status;
    }
}

} // namespace ward::proc

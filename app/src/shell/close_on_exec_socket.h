#pragma once
// The shell's sockets are close-on-exec from the moment they exist. Asio opens and accepts without the flag, and a
// socket marked afterwards could still reach a program another thread starts in between (a new build, a browser
// for a link): it would keep the bridge's port taken and a page's connection open after Hostwarden ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include "shell/use_tuple.h"

namespace hostwarden::shell {

/// Opens `acceptor` for `protocol` on a new close-on-exec socket, ready for `accept_close_on_exec`.
template<typename Protocol, typename Executor>
void open_close_on_exec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor, Protocol protocol, boost::system::error_code& ec)
{
    int const fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    acceptor.assign(protocol, fd, ec);
    if (ec)
        ::close(fd);
}

/// The next connection of `acceptor`, accepted close-on-exec (accept4) onto a socket of `executor`. The acceptor
/// is made non-blocking here, so a wake-up another accept beat us to waits again instead of blocking a thread.
template<typename Protocol, typename Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Protocol::socket>>
accept_close_on_exec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor, Protocol protocol, boost::asio::any_io_executor executor)
{
    typename Protocol::socket socket { executor };
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        int const fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            socket.assign(protocol, fd, ec);
            if (ec)
                ::close(fd);
            break;
        }
        int const error = errno;
        // A connection that went away before we took it, or a signal: the next one is as good.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED && error != EPROTO) {
            ec.assign(error, boost::system::system_category());
            break;
        }
        std::tie(ec) = co_await acceptor.async_wait(boost::asio::socket_base::wait_read, use_tuple);
    }
    co_return std::tuple { ec, std::move(socket) };
}

} // namespace hostwarden::shell

#include <ward/proc/socket_table.h>

#include <ward/rt/blocking.h>

namespace ward::proc {

boost::asio::awaitable<ListenerVerdict> tcp_listener_owner_async(std::uint16_t port, std::vector<std::uint32_t> pids)
{
    // The work owns its copy of the pids: the caller may give up on the wait while the scan still runs.
    // NB: named first; g++ 12 destroys a lambda prvalue argument of a coroutine twice.
    auto scan = [port, pids = std::move(pids)] { return tcp_listener_owner(port, pids); };
    co_return co_await rt::on_blocking_pool(std::move(scan));
}

} // namespace ward::proc

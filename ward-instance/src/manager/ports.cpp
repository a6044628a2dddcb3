#include <ward/instance/manager/ports.h>

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <ward/rt/error.h>
#include <ward/rt/unique_fd.h>

namespace ward::instance {

namespace {

/// How a probe socket is prepared before its bind.
enum class Probe { Datagram, Listener };

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

/// The loopback addresses for the port: numeric, so nothing is looked up. Nothing resolved is an empty list.
AddrList loopback_addresses(std::uint16_t port, int socket_type)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socket_type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto const service = std::to_string(port);
    if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) != 0)
        return AddrList {};
    return AddrList { found };
}

/// Binds (and for a listener listens on) one address; the socket is closed on return. Answers the errno of the
/// failed step, or 0.
int try_bind(addrinfo const& address, Probe probe)
{
    rt::UniqueFd socket { ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol) };
    if (!socket)
        return errno;
    if (probe == Probe::Listener) {
        // A port in TIME_WAIT after a server's restart is free for that server's own bind, which reuses it; a port
        // that a listener holds still fails the bind below.
        int const on = 1;
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            return errno;
    }
    if (::bind(socket.get(), address.ai_addr, address.ai_addrlen) != 0)
        return errno;
    if (probe == Probe::Listener && ::listen(socket.get(), 128) != 0)
        return errno;
    return 0;
}

/// Tries every resolved address in order; the first that binds answers free. Otherwise the last attempt's errno.
/// An address that resolves to nothing counts as free.
int first_failure_of_all(std::uint16_t port, Probe probe)
{
    auto const list = loopback_addresses(port, probe == Probe::Datagram ? SOCK_DGRAM : SOCK_STREAM);
    int last = 0;
    for (auto const* address = list.get(); address; address = address->ai_next) {
        last = try_bind(*address, probe);
        if (last == 0)
            return 0;
    }
    return last;
}

// What the operator can do from here: an instance's ports are fixed when it is created, so the holder must go.
std::string free_port_advice(std::uint16_t port, std::string_view ss_options)
{
    return fmt::format("stop the program that holds it (\"ss {} 'sport = :{}'\" names it), then start this server again", ss_options, port);
}

} // namespace

core::CoreErrorOr<void> check_udp_port_free(std::uint16_t port, std::string_view label)
{
    if (int const failure = first_failure_of_all(port, Probe::Datagram); failure != 0)
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to start: port {} ({}, UDP) is already in use ({}); {}", port, label, rt::errno_text(failure), free_port_advice(port, "-lunp"))));
    return {};
}

core::CoreErrorOr<void> check_rest_port_free(std::uint16_t port)
{
    if (int const failure = first_failure_of_all(port, Probe::Listener); failure != 0)
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "refusing to start: port {} (REST, TCP) is already in use ({}); {}", port, rt::errno_text(failure), free_port_advice(port, "-ltnp"))));
    return {};
}

core::CoreErrorOr<void> ensure_ports_free(core::PortAssignment const& ports)
{
    if (auto game = check_udp_port_free(ports.game, "game"); !game)
        return game;
    if (auto query = check_udp_port_free(ports.query, "query"); !query)
        return query;
    return check_rest_port_free(ports.rest);
}

} // namespace ward::instance

#pragma once

// Loopback ports for tests that need one nobody listens on. The port stays bound by this process (never listened
// on) for the object's life, so no other program can take it in between: a connection to it is refused.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ward::api::testing {

class ReservedPort {
public:
    ReservedPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // NB: SO_REUSEADDR lets a program given this port bind and listen on it while we hold it (Linux allows
        // that while no socket on the port listens), so a fixed port can be handed to the fake server.
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~ReservedPort() { ::close(m_fd); }
    ReservedPort(ReservedPort const&) = delete;
    ReservedPort& operator=(ReservedPort const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_fd;
    std::uint16_t m_port { 0 };
};

} // namespace ward::api::testing

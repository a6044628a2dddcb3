#pragma once

// Test support: ports a test holds for the code under test, so that no port is let go and raced for. A held port
// is bound and never listens: a connection to it is refused, and no other program can take it until the hold ends.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <ward/rt/unique_fd.h>

namespace ward::testing {

namespace held_port_detail {

inline rt::UniqueFd bound_socket(int family, int type, std::string const& address, std::uint16_t port)
{
    rt::UniqueFd fd { ::socket(family, type | SOCK_CLOEXEC, 0) };
    if (!fd)
        return fd;
    int const on = 1;
    if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return {};
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
        return {};
    return fd;
}

inline std::uint16_t port_of(rt::UniqueFd const& fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

/// Lets a later bind with SO_REUSEADDR share the port while this socket does not listen.
inline bool open_to_reusing_listeners(rt::UniqueFd const& fd)
{
    int const on = 1;
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

} // namespace held_port_detail

/// Where a held TCP port is bound: loopback alone (as the REST API and the bridge listen), or every IPv4 and IPv6
/// address (for a test whose listeners take the port on several addresses).
enum class TcpHold { Loopback, EveryAddress };

/// A TCP port bound by the test alone (the kernel's pick, or the given number) and only then opened to listeners
/// that set SO_REUSEADDR, as servers do (the fake game server, the bridge, the start check's probe): such a
/// listener can bind and listen on it while the hold lasts, and once it closes the port is held again. A bind
/// without SO_REUSEADDR fails, so no other program, nor another copy of the same test, can take it meanwhile.
class HeldTcpPort {
public:
    explicit HeldTcpPort(TcpHold where = TcpHold::Loopback)
    {
        using namespace held_port_detail;
        // For every address the IPv6 wildcard is held too; a number already taken there is passed over.
        for (int attempt = 0; attempt < 64 && m_port == 0; ++attempt) {
            auto v4 = bound_socket(AF_INET, SOCK_STREAM, where == TcpHold::Loopback ? "127.0.0.1" : "0.0.0.0", 0);
            if (!v4)
                break;
            auto const port = port_of(v4);
            if (port == 0)
                break;
            rt::UniqueFd v6;
            if (where == TcpHold::EveryAddress && !(v6 = bound_socket(AF_INET6, SOCK_STREAM, "::", port)))
                continue;
            if (!open_to_reusing_listeners(v4) || (v6 && !open_to_reusing_listeners(v6)))
                break;
            m_v4 = std::move(v4);
            m_v6 = std::move(v6);
            m_port = port;
        }
        if (m_port == 0)
            throw std::runtime_error("no TCP port could be held for the test");
    }

    /// The given number on loopback, held the same way; nothing when something else has it.
    static std::optional<HeldTcpPort> on_loopback(std::uint16_t port)
    {
        if (port == 0)
            return std::nullopt;
        auto fd = held_port_detail::bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1", port);
        if (!fd || !held_port_detail::open_to_reusing_listeners(fd))
            return std::nullopt;
        return HeldTcpPort { std::move(fd), port };
    }

    std::uint16_t port() const { return m_port; }

private:
    HeldTcpPort(rt::UniqueFd v4, std::uint16_t port)
        : m_v4(std::move(v4))
        , m_port(port)
    {
    }

    rt::UniqueFd m_v4;
    rt::UniqueFd m_v6;
    std::uint16_t m_port { 0 };
};

/// A UDP port for code that binds it on 127.0.0.1 alone (the start check's probe): held on 127.0.0.2, which a bind
/// on 127.0.0.1 does not touch, while every bind on all addresses fails, the kernel's pick of a port for another
/// program's socket included. The number is one that 127.0.0.1 could bind when it was chosen.
class HeldUdpPort {
public:
    HeldUdpPort()
    {
        for (int attempt = 0; attempt < 64 && !m_fd; ++attempt) {
            auto fd = held_port_detail::bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.2", 0);
            if (!fd)
                break;
            auto const port = held_port_detail::port_of(fd);
            if (auto held = on(port, std::move(fd)))
                *this = std::move(*held);
        }
        if (!m_fd)
            throw std::runtime_error("no UDP port could be held for the test");
    }

    /// The given number, held the same way; nothing when something else has it.
    static std::optional<HeldUdpPort> on(std::uint16_t port)
    {
        return on(port, held_port_detail::bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.2", port));
    }

    std::uint16_t port() const { return m_port; }

private:
    HeldUdpPort(rt::UniqueFd fd, std::uint16_t port)
        : m_fd(std::move(fd))
        , m_port(port)
    {
    }

    static std::optional<HeldUdpPort> on(std::uint16_t port, rt::UniqueFd fd)
    {
        // A number someone has on 127.0.0.1 alone binds on 127.0.0.2 all the same: it is not free for the probe.
        if (!fd || port == 0 || !held_port_detail::bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", port))
            return std::nullopt;
        return HeldUdpPort { std::move(fd), port };
    }

    rt::UniqueFd m_fd;
    std::uint16_t m_port { 0 };
};

} // namespace ward::testing

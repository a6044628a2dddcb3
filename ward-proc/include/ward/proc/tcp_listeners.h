#pragma once

// The TCP listeners on one port, asked of the kernel (netlink sock_diag, inet_diag with the port and the LISTEN
// state as its filter), and the ones among them that a connection to 127.0.0.1 on that port can reach. The query
// walks the kernel's listening hash only, never its table of connections, and formats no text.

#include <cstdint>
#include <span>
#include <vector>
#include <ward/proc/socket_table.h>
#include <ward/rt/error.h>

namespace ward::proc {

/// One listening TCP socket, as the kernel describes it.
struct TcpListener {
    SocketAddress address; // The bound address: IPv4, or IPv6 (`::ffff:a.b.c.d` for an IPv4-mapped bind).
    std::uint16_t port { 0 };
    bool v6only { false };    // An IPv6 socket that refuses IPv4 connections (IPV6_V6ONLY).
    std::uint32_t uid { 0 };  // The account that made the socket.
    std::uint64_t inode { 0 };
    std::uint64_t cookie { 0 }; // The kernel's id of the socket, never reissued during a boot.

    /// The same socket: an inode number may come back once a socket is gone; inode and cookie together do not.
    bool same_socket(TcpListener const& other) const { return inode == other.inode && cookie == other.cookie; }
};

/// The listening TCP sockets of both families on `port` in this process's network namespace. Blocking (one
/// netlink exchange per family); an error when the kernel could not be asked or answered with an error.
rt::ErrorOr<std::vector<TcpListener>> tcp_listeners_on(std::uint16_t port);

/// The listeners that a connection to 127.0.0.1 on their port can reach, as the kernel chooses: those bound to
/// 127.0.0.1 itself (IPv4, or IPv6 as `::ffff:127.0.0.1`); when there is none, the wildcard ones (0.0.0.0, or `[::]`
/// that accepts IPv4). NB: within one of the two kinds the kernel's pick also depends on the CPU the connection
/// arrives on (and SO_REUSEPORT spreads connections), so every listener of the kind counts. A listener on another
/// address (`[::1]`, 127.0.0.2, a V6ONLY `[::]`) is reached by no such connection.
std::vector<TcpListener> listeners_reached_from_loopback(std::span<TcpListener const> listeners);

} // namespace ward::proc

#pragma once

// Test support: port triples for instances that really start. Each test scans from a base of its own, below the
// range the kernel picks ports from (so no other program's socket lands on them) and away from the defaults
// 8211/27015/8212. A triple is taken when its REST port can be held by the test (see HeldTcpPort) and its game and
// query ports bind over UDP right now. The hold lasts as long as the triple: the fake server and the start check
// still take the REST port, and a copy of the scan in a test running at the same time passes the triple over.

#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/held_port.h>

namespace ward::instance::testing {

/// Whether the port binds now over UDP on every address, as the game server binds it.
inline bool udp_port_binds(std::uint16_t port)
{
    rt::UniqueFd fd { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
    if (!fd)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

/// The first port of the kernel's own picks (net.ipv4.ip_local_port_range), 32768 when it cannot be read.
inline std::uint32_t kernel_pick_start()
{
    std::ifstream range { "/proc/sys/net/ipv4/ip_local_port_range" };
    std::uint32_t low = 0;
    return range >> low && low > 0 ? low : 32768;
}

/// One triple, its REST port held until the triple is destroyed.
struct HeldTriple {
    core::PortAssignment ports;
    ward::testing::HeldTcpPort rest;
};

/// `count` triples of distinct ports from `base` upwards (each triple three consecutive ports), all free now.
inline std::vector<HeldTriple> free_port_triples(std::uint16_t base, std::size_t count)
{
    auto const below = kernel_pick_start();
    std::vector<HeldTriple> triples;
    for (std::uint32_t port = base; triples.size() < count; port += 3) {
        if (port + 2 >= below)
            throw std::runtime_error("no free port triple below the kernel's own port range");
        auto const game = static_cast<std::uint16_t>(port);
        auto const query = static_cast<std::uint16_t>(port + 1);
        auto const rest = static_cast<std::uint16_t>(port + 2);
        // The REST port first: held, it claims the triple before its UDP ports are looked at.
        auto held = ward::testing::HeldTcpPort::on_loopback(rest);
        if (held && udp_port_binds(game) && udp_port_binds(query))
            triples.push_back({ .ports = { .game = game, .query = query, .rest = rest }, .rest = std::move(*held) });
    }
    return triples;
}

} // namespace ward::instance::testing

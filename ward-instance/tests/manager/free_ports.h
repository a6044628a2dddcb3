#pragma once

// Test support: port triples for instances that really start. Each test scans from a base of its own, below the
// kernel's ephemeral range (so no kernel-chosen port of another program lands on them later) and away from the
// default 8211/27015/8212 (another test may use those at the same time). A triple is taken only when its game and
// query ports bind over UDP and its REST port over TCP right now.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/rt/unique_fd.h>

namespace ward::instance::testing {

/// Whether the port binds now on every address (UDP) or on loopback (TCP, as the REST API listens).
inline bool port_binds(std::uint16_t port, int type)
{
    rt::UniqueFd fd { ::socket(AF_INET, type | SOCK_CLOEXEC, 0) };
    if (!fd)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

/// `count` triples of distinct ports from `base` upwards (each triple three consecutive ports), all free now.
inline std::vector<core::PortAssignment> free_port_triples(std::uint16_t base, std::size_t count)
{
    constexpr std::uint16_t ephemeral_start = 32768;
    std::vector<core::PortAssignment> triples;
    for (std::uint32_t port = base; triples.size() < count; port += 3) {
        if (port + 2 >= ephemeral_start)
            throw std::runtime_error("no free port triple below the ephemeral range");
        auto const game = static_cast<std::uint16_t>(port);
        auto const query = static_cast<std::uint16_t>(port + 1);
        auto const rest = static_cast<std::uint16_t>(port + 2);
        if (port_binds(game, SOCK_DGRAM) && port_binds(query, SOCK_DGRAM) && port_binds(rest, SOCK_STREAM))
            triples.push_back({ .game = game, .query = query, .rest = rest });
    }
    return triples;
}

} // namespace ward::instance::testing

#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>

#include <algorithm>
#include <fmt/format.h>

namespace ward::proc {

namespace {

std::string pid_list(std::vector<std::uint32_t> const& pids)
{
    std::string text;
    for (auto pid : pids) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(pid);
    }
    return text;
}

// Matches ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the IPv4 address in bytes 12 to 15.
bool is_ipv4_mapped(SocketAddress const& address)
{
    constexpr std::array<std::uint8_t, 12> prefix { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return address.ipv6 && std::equal(prefix.begin(), prefix.end(), address.bytes.begin());
}

// The IPv4 address a listener accepts connections for: its own, the mapped one of an IPv6 bind, 0.0.0.0 for an
// IPv6 wildcard that accepts IPv4; none for an IPv6-only socket or an IPv6 address.
std::optional<std::array<std::uint8_t, 4>> ipv4_bind(TcpListener const& listener)
{
    auto const& bytes = listener.address.bytes;
    if (!listener.address.ipv6)
        return std::array { bytes[0], bytes[1], bytes[2], bytes[3] };
    // Tested before the address, so that an IPv6-only wildcard socket is not taken for 0.0.0.0.
    if (listener.v6only)
        return std::nullopt;
    if (is_ipv4_mapped(listener.address))
        return std::array { bytes[12], bytes[13], bytes[14], bytes[15] };
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        return std::array<std::uint8_t, 4> { 0, 0, 0, 0 };
    return std::nullopt;
}

} // namespace

std::vector<TcpListener> listeners_reached_from_loopback(std::span<TcpListener const> listeners)
{
    constexpr std::array<std::uint8_t, 4> loopback { 127, 0, 0, 1 };
    constexpr std::array<std::uint8_t, 4> wildcard { 0, 0, 0, 0 };
    for (auto const& wanted : { loopback, wildcard }) {
        std::vector<TcpListener> reached;
        for (auto const& listener : listeners)
            if (ipv4_bind(listener) == wanted)
                reached.push_back(listener);
        if (!reached.empty())
            return reached;
    }
    return {};
}

// Ranks what it finds: a socket that is still there without a known owner decides first, then one
// that closed, and OwnedByTree is left for the case where each reached inode is in the owner map.
// With one socket owned and another closed, the verdict is therefore NoListener.
ListenerVerdict judge_tcp_listener(std::uint16_t port, std::span<TcpListener const> reached, SocketOwners const& owners,
    std::span<TcpListener const> still_listening)
{
    using Kind = ListenerVerdict::Kind;
    if (reached.empty())
        return { Kind::NoListener, std::nullopt, std::nullopt, fmt::format("nothing that 127.0.0.1 reaches listens on TCP port {}.", port), std::nullopt };
    TcpListener const* foreign = nullptr;
    bool closed_since = false;
    for (auto const& listener : reached) {
        if (owners.pid_by_inode.contains(listener.inode))
            continue;
        // Not in the tree and gone by the second read: it closed while it was judged, and proves nothing either way.
        bool const still_there = std::any_of(still_listening.begin(), still_listening.end(), [&](auto const& later) { return later.same_socket(listener); });
        if (!still_there)
            closed_since = true;
        else if (!foreign)
            foreign = &listener;
    }
    if (foreign) {
        // The tree's hidden descriptors may hold it; calling it foreign would be a guess.
        if (!owners.unreadable.empty())
            return { Kind::Unknown, std::nullopt, std::nullopt,
                fmt::format("a process of uid {} listens on TCP port {} at {}, and the descriptors of pid {} could not be read to tell "
                            "whether it is the server's.",
                    foreign->uid, port, foreign->address.text(), pid_list(owners.unreadable)),
                std::nullopt };
        // The inode goes along so that the caller can find this socket again among the reached
        // ones and look up its holder.
        return { Kind::OtherOwner, foreign->uid, foreign->address,
            fmt::format("a process outside the server's process tree (uid {}) listens on TCP port {} at {}.", foreign->uid, port, foreign->address.text()),
            foreign->inode };
    }
    if (closed_since)
        return { Kind::NoListener, std::nullopt, std::nullopt, fmt::format("the listener on TCP port {} closed while it was judged.", port), std::nullopt };
    return { Kind::OwnedByTree, std::nullopt, std::nullopt, fmt::format("the server's process tree listens on TCP port {}.", port), std::nullopt };
}

} // namespace ward::proc

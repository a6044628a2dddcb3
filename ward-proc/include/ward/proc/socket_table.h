#pragma once

// Who holds a socket: the kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6 of our network namespace, for the
// network commands' listings), the listeners of one port (netlink, `tcp_listeners.h`) and the socket descriptors
// of given processes (/proc/<pid>/fd links "socket:[<inode>]"), joined by inode. An answer on a server's REST port
// counts only when the listening socket that a connection reaches belongs to that server's process tree.
//
// Parsing is pure. Everything that reads /proc is synchronous blocking work: a coroutine awaits
// `tcp_listener_owner_async`, which runs it on the blocking pool.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <ward/rt/error.h>

namespace ward::proc {

/// The kernel table a socket entry comes from.
enum class SocketTable { Tcp, Tcp6, Udp, Udp6 };

/// The file name under /proc/net: "tcp", "tcp6", "udp", "udp6".
std::string_view socket_table_name(SocketTable);

/// The TCP state number of a listening socket (the kernel's TCP_LISTEN, "0A" in the tables).
inline constexpr std::uint8_t tcp_listen_state = 0x0A;

/// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four bytes.
struct SocketAddress {
    bool ipv6 { false };
    std::array<std::uint8_t, 16> bytes {};

    /// "127.0.0.1", "::1", "::ffff:127.0.0.1".
    std::string text() const;
    bool operator==(SocketAddress const&) const = default;
};

/// One line of a socket table.
struct SocketEntry {
    SocketTable table { SocketTable::Tcp };
    SocketAddress local_address;
    std::uint16_t local_port { 0 };
    std::uint8_t state { 0 };
    std::uint64_t inode { 0 }; // 0 for a socket no descriptor holds any more (TIME_WAIT).
    std::uint32_t uid { 0 };

    bool is_tcp() const { return table == SocketTable::Tcp || table == SocketTable::Tcp6; }
    bool is_tcp_listener() const { return is_tcp() && state == tcp_listen_state; }
};

/// One table line; nothing for the header line or a line that does not read as an entry of `table` (fewer than
/// the ten leading fields, an address of the other family, a port or number that is not hex or decimal as the
/// kernel prints it). Fields after the tenth are ignored: the kernel appends some per protocol and state.
std::optional<SocketEntry> parse_socket_line(std::string_view line, SocketTable table);

/// The entries of a whole table, and how many non-blank lines other than the header did not read.
struct ParsedSocketTable {
    std::vector<SocketEntry> entries;
    std::size_t unreadable_lines { 0 };
};
ParsedSocketTable parse_socket_table(std::string_view text, SocketTable table);

/// Reads one table of this process's network namespace. A missing tcp6 or udp6 (a kernel without IPv6) is an
/// empty table.
rt::ErrorOr<ParsedSocketTable> read_socket_table(SocketTable table);

/// The ports something on this machine is bound to: every UDP socket's local port (no state is needed) and every
/// listening TCP socket's, over both address families. Says nothing about who holds them.
struct BoundPorts {
    std::set<std::uint16_t> udp;
    std::set<std::uint16_t> tcp_listening;
};
BoundPorts bound_ports(std::span<SocketEntry const> entries);
/// Reads tcp, tcp6, udp and udp6 and answers their bound ports; a table that cannot be read adds none. Blocking.
BoundPorts read_bound_ports();

/// Which process holds each socket inode, among the processes scanned.
struct SocketOwners {
    std::unordered_map<std::uint64_t, std::uint32_t> pid_by_inode; // The first scanned holder of each inode.
    std::vector<std::uint32_t> unreadable;                          // Live processes whose descriptors were hidden.
};

/// The socket inodes held by the given processes. A pid that no longer exists holds nothing; one whose
/// descriptors cannot be read (another user's, without privileges) is listed as unreadable.
SocketOwners socket_owners(std::span<std::uint32_t const> pids);
/// The same over every process of the machine (the network commands' listing); unreadable processes are the rule
/// there for another user's processes, not a failure.
rt::ErrorOr<SocketOwners> socket_owners_of_every_process();

struct TcpListener;

/// Who listens on a TCP port, as far as a connection to 127.0.0.1 on it can tell: only the listeners that such a
/// connection reaches are judged (`listeners_reached_from_loopback`).
struct ListenerVerdict {
    enum class Kind {
        OwnedByTree, // Every listener a connection reaches is held by one of the given processes.
        OtherOwner,  // A listener a connection reaches is held by none of them, and was still there when judged.
        NoListener,  // Nothing a connection reaches listens, or what listened closed while it was judged.
        Unknown,     // The kernel could not be asked, or a given process's descriptors could not be read.
    };
    Kind kind { Kind::Unknown };
    std::optional<std::uint32_t> owner_uid;       // OtherOwner: the uid of the foreign listener.
    std::optional<SocketAddress> foreign_address; // OtherOwner: where it listens.
    std::string text;                             // A sentence for the log: why Unknown, or who else listens.
    std::optional<std::uint64_t> foreign_inode;   // OtherOwner: the foreign listener's socket inode.
};

/// The verdict on the `reached` listeners of `port` and the owners found among the tree's processes.
/// `still_listening` is what the kernel listed after the owners were read: a reached listener held by none of the
/// tree and missing there closed in between, which blames nobody (NoListener). A listener held outside the tree is
/// OtherOwner only when every process of the tree could be read (else it may be theirs: Unknown).
ListenerVerdict judge_tcp_listener(std::uint16_t port, std::span<TcpListener const> reached, SocketOwners const& owners,
    std::span<TcpListener const> still_listening);

/// Asks the kernel for the port's listeners, reads the descriptors of `pids` (the members of one server's tree)
/// and judges the listeners 127.0.0.1 reaches. Blocking. The descriptor scan stops once every such listener is
/// found, so the tree's root (the server, which usually holds its own port) goes first; a listener not found is
/// looked for in the kernel again before it can be called foreign. The pids should be fresh members: a pid
/// reissued to a stranger since would count the stranger's sockets.
ListenerVerdict tcp_listener_owner(std::uint16_t port, std::span<std::uint32_t const> pids);

/// The same over listeners already asked for and chosen (`listeners_reached_from_loopback`). Blocking.
ListenerVerdict tcp_listener_owner(std::uint16_t port, std::span<TcpListener const> reached, std::span<std::uint32_t const> pids);

/// The process holding a socket inode among every process of the machine (the first found), or none when no
/// readable process holds it. Blocking: one descriptor scan of the machine, stopped at the holder.
std::optional<std::uint32_t> socket_inode_holder(std::uint64_t inode);

/// `tcp_listener_owner` on the blocking pool, resuming on the caller's executor.
boost::asio::awaitable<ListenerVerdict> tcp_listener_owner_async(std::uint16_t port, std::vector<std::uint32_t> pids);

} // namespace ward::proc

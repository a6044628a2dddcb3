/*
 * Ties sockets to processes on Linux by looking for a socket's inode among the "socket:[inode]"
 * links in the descriptor folders of /proc. One scanner walks a process's descriptors and hands
 * each inode to a callback; the queries differ in what they gather and when they stop.
 * tcp_listener_owner searches the given pids, lists the port once more if an inode is still
 * missing, and leaves the verdict to judge_tcp_listener. It passes on the processes it could not
 * read, since one of them may hold the missing socket.
 */
#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>

#include "backend/linux/proc_fs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace ward::proc {

namespace {

// Gone and Unreadable are kept apart because an ended process holds no socket, while one that
// can't be read may hold the very socket searched for.
enum class FdScan { Read, Gone, Unreadable };

// Calls `on_socket(inode)` for each socket descriptor of `pid` until it answers false. Reading one link per
// descriptor through the folder's own descriptor costs one system call each and no allocation.
template<typename OnSocket>
FdScan scan_socket_fds(std::uint32_t pid, OnSocket&& on_socket)
{
    char folder[32];
    std::snprintf(folder, sizeof folder, "/proc/%u/fd", pid);
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? FdScan::Gone : FdScan::Unreadable;
    // On success the stream takes over `fd`, and closedir closes it; a separate close is needed
    // only when fdopendir fails.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return FdScan::Unreadable;
    }
    auto result = FdScan::Read;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells the two
        // apart, so it is cleared before each call.
        errno = 0;
        auto* entry = ::readdir(dir);
        if (!entry) {
            // The process ended while it was listed: it holds nothing any more.
            if (errno != 0)
                result = errno == ENOENT || errno == ESRCH ? FdScan::Gone : FdScan::Unreadable;
            break;
        }
        if (entry->d_name[0] == '.')
            continue;
        // readlinkat writes no terminator, so the returned length bounds the text. A long file
        // path is cut at 64 bytes, but a socket link always fits: 8 characters of prefix, at most
        // 20 digits and the bracket make 29.
        char target[64];
        auto length = ::readlinkat(fd, entry->d_name, target, sizeof target);
        if (length < 0) {
            if (errno == ENOENT)
                continue; // Closed since the listing.
            result = errno == ESRCH ? FdScan::Gone : FdScan::Unreadable;
            break;
        }
        constexpr std::string_view prefix = "socket:[";
        std::string_view link { target, static_cast<std::size_t>(length) };
        if (!link.starts_with(prefix) || !link.ends_with(']'))
            continue;
        std::uint64_t inode = 0;
        // "socket:[4711]" has 13 characters, and 13 - 8 - 1 leaves the four digits. The two tests
        // above guarantee at least 9 characters, so the subtraction can't wrap.
        auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec != std::errc {} || end != digits.data() + digits.size())
            continue;
        // A stop asked for by the callback still counts as Read, though the remaining descriptors
        // were not looked at.
        if (!on_socket(inode))
            break;
    }
    ::closedir(dir);
    return result;
}

void add_owners(std::uint32_t pid, SocketOwners& owners)
{
    auto scan = scan_socket_fds(pid, [&](std::uint64_t inode) {
        // The first pid stays: a socket shared by a parent and its child is credited to whichever
        // is scanned first.
        owners.pid_by_inode.try_emplace(inode, pid);
        return true;
    });
    if (scan == FdScan::Unreadable)
        owners.unreadable.push_back(pid);
}

ListenerVerdict unknown(std::string text) { return { ListenerVerdict::Kind::Unknown, std::nullopt, std::nullopt, std::move(text), std::nullopt }; }

} // namespace

rt::ErrorOr<ParsedSocketTable> read_socket_table(SocketTable table)
{
    auto const name = socket_table_name(table);
    auto text = os::read_small_file(fmt::format("/proc/net/{}", name));
    if (!text) {
        // A kernel without IPv6 has no tcp6 or udp6 file, which means that there are no such
        // sockets, not that the read failed.
        bool const ipv6_table = table == SocketTable::Tcp6 || table == SocketTable::Udp6;
        if (text.error() == ENOENT && ipv6_table)
            return ParsedSocketTable {};
        return std::unexpected(rt::Error { fmt::format("could not read /proc/net/{}: {}.", name, rt::errno_text(text.error())), "read", text.error() });
    }
    return parse_socket_table(*text, table);
}

SocketOwners socket_owners(std::span<std::uint32_t const> pids)
{
    SocketOwners owners;
    for (auto pid : pids)
        add_owners(pid, owners);
    return owners;
}

rt::ErrorOr<SocketOwners> socket_owners_of_every_process()
{
    auto pids = os::list_pids();
    if (!pids)
        return std::unexpected(rt::Error { fmt::format("could not list /proc: {}.", rt::errno_text(pids.error())), "opendir", pids.error() });
    SocketOwners owners;
    for (auto pid : *pids)
        add_owners(static_cast<std::uint32_t>(pid), owners);
    return owners;
}

// Stops at the first process that holds the inode. No result means either that nobody holds it or
// that its process could not be read, as the outcome of each scan is not looked at.
std::optional<std::uint32_t> socket_inode_holder(std::uint64_t inode)
{
    auto pids = os::list_pids();
    if (!pids)
        return std::nullopt;
    for (auto pid : *pids) {
        bool found = false;
        scan_socket_fds(static_cast<std::uint32_t>(pid), [&](std::uint64_t held) {
            // A match has to end the scan, because the next descriptor would overwrite `found`.
            found = held == inode;
            return !found;
        });
        if (found)
            return static_cast<std::uint32_t>(pid);
    }
    return std::nullopt;
}

ListenerVerdict tcp_listener_owner(std::uint16_t port, std::span<TcpListener const> reached, std::span<std::uint32_t const> pids)
{
    // Only the reached listeners' inodes matter, so a tree's scan stops as soon as every one of them is found.
    std::vector<std::uint64_t> wanted;
    // Duplicates are dropped because the owner map holds an inode once: with 7 listed twice, the
    // map would stay at size 1 against 2 and the search would never count as complete.
    for (auto const& listener : reached)
        if (std::find(wanted.begin(), wanted.end(), listener.inode) == wanted.end())
            wanted.push_back(listener.inode);
    SocketOwners owners;
    for (auto pid : pids) {
        if (owners.pid_by_inode.size() == wanted.size())
            break;
        auto scan = scan_socket_fds(pid, [&](std::uint64_t inode) {
            if (std::find(wanted.begin(), wanted.end(), inode) != wanted.end())
                owners.pid_by_inode.try_emplace(inode, pid);
            return owners.pid_by_inode.size() < wanted.size();
        });
        if (scan == FdScan::Unreadable)
            owners.unreadable.push_back(pid);
    }
    // Every socket has an owner here, so the judge doesn't consult the second listing and
    // `reached` can fill its place. An empty `reached` also passes, as 0 == 0, and becomes
    // NoListener.
    if (owners.pid_by_inode.size() == wanted.size())
        return judge_tcp_listener(port, reached, owners, reached);
    // A listener the tree does not hold may have closed during the scan (our own server letting its port go):
    // only one that is still there afterwards can be a stranger's.
    auto later = tcp_listeners_on(port);
    if (!later)
        return unknown(fmt::format("who listens on TCP port {} is unknown: {}", port, later.error().message));
    return judge_tcp_listener(port, reached, owners, *later);
}

// Reads the port's listeners itself, for a caller that has no listing at hand. A failed read gives
// Unknown, not NoListener.
ListenerVerdict tcp_listener_owner(std::uint16_t port, std::span<std::uint32_t const> pids)
{
    auto listeners = tcp_listeners_on(port);
    if (!listeners)
        return unknown(fmt::format("who listens on TCP port {} is unknown: {}", port, listeners.error().message));
    auto const reached = listeners_reached_from_loopback(*listeners);
    return tcp_listener_owner(port, reached, pids);
}

} // namespace ward::proc

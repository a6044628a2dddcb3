#include "support/process_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>
#include <ward/rt/unique_fd.h>

extern char** environ;

namespace ward::proc {
namespace {

using Kind = ListenerVerdict::Kind;

// A loopback socket of the test process on a port the kernel chose.
struct LoopbackSocket {
    rt::UniqueFd fd;
    std::uint16_t port { 0 };

    std::uint64_t inode() const
    {
        // For a socket, fstat gives the inode by which the kernel's socket tables also name it, so
        // it can be matched with their entries.
        struct stat info {};
        EXPECT_EQ(::fstat(fd.get(), &info), 0);
        return info.st_ino;
    }
};

enum class Role { Listen, BindOnly };

// Port 0 lets the kernel choose. A failed step returns nothing, and the descriptor opened so far
// is closed by its owner.
std::optional<LoopbackSocket> loopback_socket(int family, int type, Role role, std::uint16_t port = 0)
{
    // Close-on-exec matters here: without it each spawned helper would inherit the listener and
    // count as one of its holders.
    LoopbackSocket socket { rt::UniqueFd { ::socket(family, type | SOCK_CLOEXEC, 0) } };
    if (!socket.fd)
        return std::nullopt;
    // sockaddr_storage has room and alignment for either family, so one buffer serves both bind
    // and getsockname.
    sockaddr_storage address {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    if (::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return std::nullopt;
    if (role == Role::Listen && ::listen(socket.fd.get(), 4) != 0)
        return std::nullopt;
    // bind was given port 0 in most calls, so the number really taken has to be read back from the
    // socket.
    if (::getsockname(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    socket.port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return socket;
}

// The helper program, hanging, holding `held` (when given) as its descriptor 3; killed and reaped when dropped.
class HangingHelper {
public:
    // With the default of -1 the child receives no socket and serves as a stranger. A given
    // descriptor is copied into the child, and the caller keeps its own copy open.
    explicit HangingHelper(int held = -1)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (held >= 0)
            posix_spawn_file_actions_adddup2(&actions, held, 3); // dup2 clears close-on-exec.
        auto program = testing::helper();
        char* argv[] = { program.data(), const_cast<char*>("hang"), nullptr };
        // posix_spawn returns an error number and not -1, so only 0 means that there is a child to
        // end later.
        m_spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HangingHelper()
    {
        // After a failed spawn m_pid does not name a child, so it must be neither signalled nor
        // waited for.
        if (!m_spawned)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time, when it may already belong to another
    // process.
    HangingHelper(HangingHelper const&) = delete;
    HangingHelper& operator=(HangingHelper const&) = delete;

    bool spawned() const { return m_spawned; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }

private:
    pid_t m_pid { 0 };
    bool m_spawned { false };
};

std::uint32_t this_process() { return static_cast<std::uint32_t>(::getpid()); }

TEST(ListenerOwner, a_listener_counts_only_for_the_tree_that_holds_it)
{
    auto listener = loopback_socket(AF_INET, SOCK_STREAM, Role::Listen);
    ASSERT_TRUE(listener);
    HangingHelper stranger;
    ASSERT_TRUE(stranger.spawned());

    // The process that does not hold the listener comes first, so the search has to go on past it.
    std::vector<std::uint32_t> const ours { stranger.pid(), this_process() };
    auto owned = tcp_listener_owner(listener->port, ours);
    EXPECT_EQ(owned.kind, Kind::OwnedByTree) << owned.text;

    // An empty tree and a tree with only the stranger must give the same answer: a listener is
    // there, but it belongs to somebody else. The account is still known, because the kernel
    // reports it with the socket.
    for (auto const& pids : { std::vector<std::uint32_t> {}, std::vector { stranger.pid() } }) {
        auto other = tcp_listener_owner(listener->port, pids);
        EXPECT_EQ(other.kind, Kind::OtherOwner) << other.text;
        EXPECT_EQ(other.owner_uid, ::getuid());
        ASSERT_TRUE(other.foreign_address);
        EXPECT_EQ(other.foreign_address->text(), "127.0.0.1");
    }

    std::vector<std::uint32_t> self_only { this_process() };
    // The awaitable form has to reach the same verdict as the direct call.
    auto on_pool = ward::testing::run(tcp_listener_owner_async(listener->port, std::move(self_only)));
    EXPECT_EQ(on_pool.kind, Kind::OwnedByTree) << on_pool.text;
}

TEST(ListenerOwner, a_listener_held_by_another_process_of_the_tree_is_found_in_its_descriptors)
{
    auto listener = loopback_socket(AF_INET, SOCK_STREAM, Role::Listen);
    ASSERT_TRUE(listener);
    HangingHelper holder { listener->fd.get() };
    ASSERT_TRUE(holder.spawned());
    // Copied out because the reset below destroys the object that holds it.
    auto const port = listener->port;
    // Closing this copy does not end the listener: the socket lives on as long as the child's
    // descriptor 3 refers to it.
    listener.reset(); // Only the child holds the listener now.

    EXPECT_EQ(tcp_listener_owner(port, std::vector { holder.pid() }).kind, Kind::OwnedByTree);
    EXPECT_EQ(tcp_listener_owner(port, std::vector { this_process() }).kind, Kind::OtherOwner);
    // A member without the socket stands ahead of the holder and must not settle the verdict.
    EXPECT_EQ(tcp_listener_owner(port, std::vector { this_process(), holder.pid() }).kind, Kind::OwnedByTree);
}

// A listener of the test process at `address` (IPv4 or IPv6 text) on a port the kernel chose; none when this
// machine cannot bind there (no IPv6).
std::optional<LoopbackSocket> listening_at(std::string const& address, bool v6only = false)
{
    // Only IPv6 text contains a colon, so this also picks IPv6 for a mapped address such as
    // ::ffff:127.0.0.1.
    bool const ipv6 = address.find(':') != std::string::npos;
    LoopbackSocket socket { rt::UniqueFd { ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) } };
    sockaddr_storage bound {};
    socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
        v6->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        // Set in both cases, so that the result does not depend on the system's default. It has to
        // come before bind, after which Linux refuses the change.
        int only = v6only ? 1 : 0;
        ::setsockopt(socket.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
        v4->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1)
            return std::nullopt;
    }
    if (!socket.fd || ::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(socket.fd.get(), 4) != 0
        || ::getsockname(socket.fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::nullopt;
    socket.port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return socket;
}

TEST(ListenerOwner, the_kernel_names_each_listener_and_only_those_127_0_0_1_reaches_are_judged)
{
    struct Case {
        std::string address;
        bool v6only;
        bool reached;
    };
    std::vector<Case> const cases {
        { "127.0.0.1", false, true },
        { "0.0.0.0", false, true },
        { "::", false, true },
        { "::ffff:127.0.0.1", false, true },
        { "::", true, false },
        { "::1", true, false },
        { "127.0.0.2", false, false },
    };
    for (auto const& c : cases) {
        auto socket = listening_at(c.address, c.v6only);
        // An address that cannot be used counts as a failure, yet the remaining rows are still
        // tried.
        if (!socket) {
            ADD_FAILURE() << "could not listen at " << c.address;
            continue;
        }
        auto listed = tcp_listeners_on(socket->port);
        ASSERT_TRUE(listed) << listed.error().message;
        ASSERT_EQ(listed->size(), 1u) << c.address;
        auto const& found = listed->front();
        EXPECT_EQ(found.address.text(), c.address);
        EXPECT_EQ(found.port, socket->port);
        // The inode comes from two independent sources here: the kernel's list of listeners and
        // fstat on our own descriptor.
        EXPECT_EQ(found.inode, socket->inode()) << c.address;
        EXPECT_EQ(found.uid, ::geteuid());
        EXPECT_NE(found.cookie, 0u);
        // The IPv6-only flag has no meaning for an IPv4 socket, so it is compared for IPv6 alone.
        if (found.address.ipv6) {
            EXPECT_EQ(found.v6only, c.v6only) << c.address;
        }
        EXPECT_EQ(listeners_reached_from_loopback(*listed).size(), c.reached ? 1u : 0u) << c.address;
        // Not reached: nobody is judged, whoever holds it.
        auto verdict = tcp_listener_owner(socket->port, std::vector<std::uint32_t> {});
        EXPECT_EQ(verdict.kind, c.reached ? Kind::OtherOwner : Kind::NoListener) << c.address << ": " << verdict.text;
        // Holding the socket does not help when it is out of reach: our own pid is in the tree,
        // and the verdict is still that there is no listener.
        EXPECT_EQ(tcp_listener_owner(socket->port, std::vector { this_process() }).kind, c.reached ? Kind::OwnedByTree : Kind::NoListener) << c.address;
    }
}

TEST(ListenerOwner, a_port_bound_without_listening_has_no_listener_and_udp_is_not_tcp)
{
    // Bound, never listening: nobody else can take the port while the test looks at it.
    auto reserved = loopback_socket(AF_INET, SOCK_STREAM, Role::BindOnly);
    ASSERT_TRUE(reserved);
    // TCP and UDP number their ports separately, so the datagram socket can take the number the
    // TCP socket already holds.
    auto datagram = loopback_socket(AF_INET, SOCK_DGRAM, Role::BindOnly, reserved->port);
    ASSERT_TRUE(datagram);
    // This process holds two sockets on the port, and neither is a TCP listener, so neither may
    // count.
    auto verdict = tcp_listener_owner(reserved->port, std::vector { this_process() });
    EXPECT_EQ(verdict.kind, Kind::NoListener) << verdict.text;

    // The UDP socket is in its own table, and the descriptor scan names its holder.
    auto udp = read_socket_table(SocketTable::Udp);
    ASSERT_TRUE(udp) << udp.error().message;
    auto const inode = datagram->inode();
    // Searched by inode and not by port, as another UDP socket could use the same number on a
    // different address.
    auto found = std::find_if(udp->entries.begin(), udp->entries.end(), [&](SocketEntry const& entry) { return entry.inode == inode; });
    ASSERT_NE(found, udp->entries.end());
    EXPECT_EQ(found->local_port, reserved->port);
    EXPECT_EQ(found->local_address.text(), "127.0.0.1");
    auto owners = socket_owners(std::vector { this_process() });
    // An inode that was not found yields a default entry of 0, which cannot equal our pid, so the
    // comparison also covers a missing one.
    EXPECT_EQ(owners.pid_by_inode[inode], this_process());
    EXPECT_TRUE(owners.unreadable.empty());
    // This scan is given no pids and must come to the same holder by itself.
    auto everyone = socket_owners_of_every_process();
    ASSERT_TRUE(everyone) << everyone.error().message;
    EXPECT_EQ(everyone->pid_by_inode[inode], this_process());
}

TEST(ListenerOwner, a_tree_member_that_has_ended_holds_nothing_and_hides_nothing)
{
    pid_t ended = 0;
    auto program = testing::helper();
    char* argv[] = { program.data(), const_cast<char*>("exit"), const_cast<char*>("0"), nullptr };
    ASSERT_EQ(::posix_spawn(&ended, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // waitpid both waits for the exit and reaps the child, so no zombie entry is left in /proc
    // under that pid.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    auto listener = loopback_socket(AF_INET, SOCK_STREAM, Role::Listen);
    ASSERT_TRUE(listener);

    // The ended pid comes first, so the scan has to get past it before it reaches the real holder.
    std::vector<std::uint32_t> const tree { static_cast<std::uint32_t>(ended), this_process() };
    // A process that is gone is not the same as one whose descriptors may not be read, and it must
    // not be listed as such.
    EXPECT_TRUE(socket_owners(tree).unreadable.empty());
    auto verdict = tcp_listener_owner(listener->port, tree);
    EXPECT_EQ(verdict.kind, Kind::OwnedByTree) << verdict.text;
}

} // namespace
} // namespace ward::proc

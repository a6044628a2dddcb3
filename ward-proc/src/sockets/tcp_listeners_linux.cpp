/*
 * Asks the Linux kernel over a sock_diag netlink socket which TCP sockets are listening on one
 * port, and returns them as TcpListener values. tcp_listeners_on opens one socket and puts the
 * question twice through ask_family, for IPv4 and then IPv6, both adding to the same vector.
 * ask_family sends a filtered dump request, then reads datagrams until the kernel marks the end,
 * and listener_from decodes an accepted entry. The two dumps share the socket, so their sequence
 * numbers tell their answers apart.
 */
#include <ward/proc/tcp_listeners.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ward::proc {

namespace {

// The kernel's port filter, as inet_diag bytecode: sport >= port, then sport <= port. A failed comparison jumps
// four bytes past the end, which rejects the socket; the last success lands on the end, which accepts it.
struct PortFilter {
    inet_diag_bc_op at_least { INET_DIAG_BC_S_GE, 8, 20 };
    inet_diag_bc_op at_least_port {};
    inet_diag_bc_op at_most { INET_DIAG_BC_S_LE, 8, 12 };
    inet_diag_bc_op at_most_port {};
};

// The request exactly as it goes to the kernel: ask_family sends the struct's bytes in one piece,
// so the field order is fixed and padding between fields would corrupt the message.
struct ListenersRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    rtattr filter_attribute;
    PortFilter filter;
};

// Owns the netlink descriptor and closes it once; a copy would close the same number a second
// time, so copying is deleted. If opening fails, fd() is negative and errno still holds the cause
// for the caller to read at once.
class NetlinkSocket {
public:
    NetlinkSocket()
        : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {
    }
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(NetlinkSocket const&) = delete;
    NetlinkSocket& operator=(NetlinkSocket const&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Takes errno as an argument because the formatting below may change it; `what` names the step
// that failed, such as send or receive.
rt::Error diag_error(std::string_view what, int saved_errno)
{
    return rt::Error { fmt::format("the kernel's socket diagnostics could not be asked for TCP listeners ({}: {}).", what, rt::errno_text(saved_errno)),
        "sock_diag", saved_errno };
}

TcpListener listener_from(inet_diag_msg const& message, nlmsghdr const& header)
{
    TcpListener listener;
    listener.address.ipv6 = message.idiag_family == AF_INET6;
    std::memcpy(listener.address.bytes.data(), message.id.idiag_src, listener.address.ipv6 ? 16 : 4);
    listener.port = ntohs(message.id.idiag_sport);
    listener.uid = message.idiag_uid;
    listener.inode = message.idiag_inode;
    // Two 32-bit halves, low one first: words 5 and 1 give 0x100000005.
    listener.cookie = static_cast<std::uint64_t>(message.id.idiag_cookie[0]) | static_cast<std::uint64_t>(message.id.idiag_cookie[1]) << 32;
    // NB: the RTA_ and NLMSG_ macros compare signed with unsigned lengths; the walks are written out instead.
    auto const* attributes = reinterpret_cast<char const*>(&message) + NLMSG_ALIGN(sizeof message);
    // Unsigned, so a message shorter than the fixed part would wrap to a huge length; ask_family
    // checks for that before it calls.
    std::size_t left = header.nlmsg_len - NLMSG_LENGTH(sizeof message);
    while (left >= sizeof(rtattr)) {
        rtattr attribute {};
        std::memcpy(&attribute, attributes, sizeof attribute);
        // A length of 0 would keep the walk from advancing, and one above `left` would read past
        // the message.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > left)
            break;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
            listener.v6only = static_cast<std::uint8_t>(attributes[RTA_LENGTH(0)]) != 0;
        // The last attribute may come without its padding: a length of 5 aligns to 8, but with 5
        // bytes left the step is 5, so `left` reaches 0 instead of wrapping.
        auto const step = std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), left);
        attributes += step;
        left -= step;
    }
    return listener;
}

// One dump of one family's listeners on the port, appended to `out`.
rt::ErrorOr<void> ask_family(int fd, std::uint8_t family, std::uint16_t port, std::uint32_t sequence, std::vector<TcpListener>& out)
{
    ListenersRequest message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit mask of states; TCP_LISTEN is 10, so only bit 10 is set.
    message.request.idiag_states = 1u << TCP_LISTEN;
    // The source port also narrows the kernel's walk of its listening hash before any bytecode runs.
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    message.filter_attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    message.filter_attribute.rta_len = RTA_LENGTH(sizeof(PortFilter));
    // The filter compares in host byte order, unlike idiag_sport above, so there is no htons here.
    message.filter.at_least_port.no = port;
    message.filter.at_most_port.no = port;
    static_assert(sizeof(ListenersRequest) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(sizeof(PortFilter)));

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::unexpected(diag_error("send", errno));

    // Aligned because the headers are read in place through a cast.
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        sockaddr_nl from {};
        socklen_t from_length = sizeof from;
        auto got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // The receive timeout set by tcp_listeners_on ends up here too, as EAGAIN.
            return std::unexpected(diag_error("receive", errno));
        }
        if (from.nl_pid != 0)
            continue; // Not the kernel's answer.
        auto const* at = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left >= sizeof(nlmsghdr)) {
            auto const* header = reinterpret_cast<nlmsghdr const*>(at);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
                return std::unexpected(diag_error("answer", EBADMSG));
            // Advances before the checks below, so that their `continue` moves on to the next
            // message; `header` still points at the current one.
            auto const step = std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
            at += step;
            left -= step;
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return {};
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return std::unexpected(diag_error("answer", EBADMSG));
                auto const* error = static_cast<nlmsgerr const*>(NLMSG_DATA(header));
                // A kernel without IPv6 has no listeners of that family.
                if (family == AF_INET6 && error->error == -ENOENT)
                    return {};
                return std::unexpected(diag_error("answer", -error->error));
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::unexpected(diag_error("answer", EBADMSG));
            auto const& entry = *static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
            if (entry.idiag_state != TCP_LISTEN || ntohs(entry.id.idiag_sport) != port)
                continue;
            out.push_back(listener_from(entry, *header));
        }
    }
}

} // namespace

// An empty vector means nobody listens on the port. If either family fails the whole call fails,
// and listeners already gathered are dropped with the vector.
rt::ErrorOr<std::vector<TcpListener>> tcp_listeners_on(std::uint16_t port)
{
    NetlinkSocket socket;
    if (socket.fd() < 0)
        return std::unexpected(diag_error("socket", errno));
    // The kernel answers a dump at once; the budget only bounds a kernel that never does.
    timeval budget { .tv_sec = 10, .tv_usec = 0 };
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
    std::vector<TcpListener> listeners;
    std::uint32_t sequence = 1;
    for (std::uint8_t family : { std::uint8_t { AF_INET }, std::uint8_t { AF_INET6 } }) {
        auto asked = ask_family(socket.fd(), family, port, sequence++, listeners);
        if (!asked)
            return std::unexpected(std::move(asked).error());
    }
    return listeners;
}

} // namespace ward::proc

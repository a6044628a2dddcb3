#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <ward/proc/socket_table.h>
#include <ward/proc/tcp_listeners.h>

namespace ward::proc {
namespace {

// Lines as the kernel prints them (trailing fields and padding included).
constexpr char const* v4_listener
    = "   1: 0100007F:A71F 00000000:0000 0A 00000000:00000001 00:00000000 00000000  1000        0 1388428 2 000000000de98b21 100 0 0 10 0   ";
// All address digits are zero, so this line proves nothing about byte order; the loopback and
// link-local cases below do that. Port EAFF is 60159.
constexpr char const* v6_any_listener = "   0: 00000000000000000000000000000000:EAFF 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                                        "00:00000000 00000000     0        0 1388430 1 00000000ab66013b 100 0 0 10 0";

TEST(SocketTable, reads_lines_as_the_kernel_prints_them)
{
    // The cases fill this by position, and inode comes before uid here although the kernel's line
    // prints the uid first. Swapping the two fields would still compile.
    struct Case {
        char const* what;
        SocketTable table;
        std::string line;
        std::optional<std::string> address; // None: the line must be refused.
        std::uint16_t port { 0 };
        // 0A marks a listening TCP socket and 01 an established connection.
        std::uint8_t state { 0 };
        // Zero is a valid reading: a connection nobody has accepted yet belongs to no descriptor.
        std::uint64_t inode { 0 };
        std::uint32_t uid { 0 };
    };
    // IPv6 bytes are swapped within each 32-bit word, not across the whole address: 000080FE gives
    // FE 80 00 00 and the last word 01000000 gives 00 00 00 01, hence fe80::1. The accept-queue
    // line has exactly ten fields, the fewest that are accepted, as the inode is the tenth; the
    // nine-field line stops before it. Most refused lines are a good line with a single field
    // spoiled, so a failure points at one check.
    std::vector<Case> const cases {
        { "IPv4 loopback listener", SocketTable::Tcp, v4_listener, "127.0.0.1", 0xA71F, 0x0A, 1388428, 1000 },
        { "IPv4 any address, lower-case hex", SocketTable::Tcp,
            "0: 00000000:1f90 00000000:0000 0a 00000000:00000000 00:00000000 00000000 0 0 42 1", "0.0.0.0", 8080, 0x0A, 42, 0 },
        { "IPv4 host address byte order", SocketTable::Tcp,
            "7: 0501A8C0:2034 00000000:0000 0A 00000000:00000000 00:00000000 00000000 33 0 9 1", "192.168.1.5", 8244, 0x0A, 9, 33 },
        { "highest port", SocketTable::Tcp, "0: 0100007F:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
            "127.0.0.1", 65535, 0x0A, 1, 0 },
        { "a connection in the accept queue has no inode yet, and no trailing fields", SocketTable::Tcp,
            "2: 0100007F:A71F 0100007F:A492 01 00000000:00000000 00:00000000 00000000 0 0 0", "127.0.0.1", 0xA71F, 0x01, 0, 0 },
        { "IPv6 any address", SocketTable::Tcp6, v6_any_listener, "::", 0xEAFF, 0x0A, 1388430, 0 },
        { "IPv6 loopback", SocketTable::Tcp6,
            "1: 00000000000000000000000001000000:8A05 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
            "::1", 0x8A05, 0x0A, 5, 0 },
        { "IPv6 link-local, word order", SocketTable::Tcp6,
            "1: 000080FE000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 6 1",
            "fe80::1", 22, 0x0A, 6, 0 },
        { "IPv4-mapped IPv6", SocketTable::Tcp6,
            "1: 0000000000000000FFFF00000100007F:2034 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 7 1",
            "::ffff:127.0.0.1", 8244, 0x0A, 7, 0 },
        { "UDP socket", SocketTable::Udp,
            " 3437: 00000000:8A56 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1388431 2 00000000982914cc 0",
            "0.0.0.0", 0x8A56, 0x07, 1388431, 0 },
        { "nine fields", SocketTable::Tcp, "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0", std::nullopt },
        { "the column titles", SocketTable::Tcp, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
            std::nullopt },
        { "blank", SocketTable::Tcp, "   ", std::nullopt },
        { "an IPv6 address in the IPv4 table", SocketTable::Tcp,
            "1: 00000000000000000000000001000000:8A05 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
            std::nullopt },
        { "an IPv4 address in the IPv6 table", SocketTable::Tcp6, v4_listener, std::nullopt },
        { "a five-digit port", SocketTable::Tcp, "0: 0100007F:11F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", std::nullopt },
        { "a port that is not hex", SocketTable::Tcp, "0: 0100007F:1G90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", std::nullopt },
        { "an empty port", SocketTable::Tcp, "0: 0100007F: 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1", std::nullopt },
        { "an address that is not hex", SocketTable::Tcp, "0: 0100007Z:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
            std::nullopt },
        { "a slot without its colon", SocketTable::Tcp, "0 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
            std::nullopt },
        { "an inode that is not decimal", SocketTable::Tcp, "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1f 1",
            std::nullopt },
        { "a negative uid", SocketTable::Tcp, "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1 1", std::nullopt },
    };
    for (auto const& c : cases) {
        auto entry = parse_socket_line(c.line, c.table);
        // A refused case leaves its other expectations at their defaults, so they must not be
        // compared.
        if (!c.address) {
            EXPECT_FALSE(entry) << c.what;
            continue;
        }
        // Stops the whole test, because the checks below dereference the entry.
        ASSERT_TRUE(entry) << c.what;
        EXPECT_EQ(entry->table, c.table) << c.what;
        // Comparing the text covers both the byte order and the shortened IPv6 form, such as
        // "::1".
        EXPECT_EQ(entry->local_address.text(), *c.address) << c.what;
        EXPECT_EQ(entry->local_port, c.port) << c.what;
        EXPECT_EQ(entry->state, c.state) << c.what;
        EXPECT_EQ(entry->inode, c.inode) << c.what;
        EXPECT_EQ(entry->uid, c.uid) << c.what;
    }
}

TEST(SocketTable, a_table_skips_its_titles_and_counts_what_it_could_not_read)
{
    // Five lines: the titles, a listener, one line of junk, a blank one and a connection waiting
    // to be accepted.
    std::string text = std::string { "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" }
        + v4_listener + "\n" + "garbage\n" + "\n" + "   2: 0100007F:A71F 0100007F:A492 01 00000000:00000000 00:00000000 00000000 0 0 0\n";
    auto parsed = parse_socket_table(text, SocketTable::Tcp);
    // The indexing below needs both entries to exist.
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].inode, 1388428u);
    EXPECT_TRUE(parsed.entries[0].is_tcp_listener());
    EXPECT_FALSE(parsed.entries[1].is_tcp_listener());
    // Only "garbage" counts as unreadable; the titles and the blank line are skipped without being
    // counted.
    EXPECT_EQ(parsed.unreadable_lines, 1u);
}

TcpListener listener(std::string_view address, std::uint64_t inode, std::uint32_t uid = 1000, bool v6only = false)
{
    TcpListener listener;
    listener.address.ipv6 = address.find(':') != std::string_view::npos;
    // inet_pton returns 1 only when it could read the address. EXPECT is used because ASSERT needs
    // a function returning void.
    EXPECT_EQ(::inet_pton(listener.address.ipv6 ? AF_INET6 : AF_INET, std::string(address).c_str(), listener.address.bytes.data()), 1) << address;
    listener.port = 8212;
    listener.v6only = v6only;
    listener.uid = uid;
    listener.inode = inode;
    // Derived from the inode so that different inodes get different cookies, yet a test can change
    // the cookie alone.
    listener.cookie = inode * 7;
    return listener;
}

TEST(ListenerVerdict, only_the_listeners_a_connection_to_127_0_0_1_reaches_are_judged)
{
    auto const loopback = listener("127.0.0.1", 1);
    auto const mapped = listener("::ffff:127.0.0.1", 2);
    auto const any_v4 = listener("0.0.0.0", 3);
    auto const any_v6 = listener("::", 4);
    auto const any_v6_only = listener("::", 5, 1000, true);
    auto const v6_loopback = listener("::1", 6, 65534, true);
    auto const other_loopback = listener("127.0.0.2", 7, 65534);
    auto const lan = listener("192.168.1.5", 8, 65534);
    struct Case {
        char const* what;
        std::vector<TcpListener> listeners;
        std::vector<std::uint64_t> reached;
    };
    std::vector<Case> const cases {
        { "127.0.0.1 itself", { v6_loopback, loopback, other_loopback }, { 1 } },
        { "127.0.0.1 before a wildcard", { any_v4, loopback }, { 1 } },
        { "an IPv4-mapped bind is 127.0.0.1 too", { mapped, any_v6 }, { 2 } },
        { "both binds of 127.0.0.1 may be picked", { loopback, mapped }, { 1, 2 } },
        { "0.0.0.0 when nothing binds 127.0.0.1", { any_v4, lan, v6_loopback }, { 3 } },
        { "[::] accepting IPv4", { any_v6, v6_loopback }, { 4 } },
        { "both wildcards may be picked", { any_v6, any_v4 }, { 4, 3 } },
        { "a V6ONLY [::] is reached by no IPv4 connection", { any_v6_only }, {} },
        { "[::1], 127.0.0.2 and a LAN address are not 127.0.0.1", { v6_loopback, other_loopback, lan }, {} },
    };
    for (auto const& c : cases) {
        std::vector<std::uint64_t> reached;
        for (auto const& found : listeners_reached_from_loopback(c.listeners))
            reached.push_back(found.inode);
        EXPECT_EQ(reached, c.reached) << c.what;
    }
}

// A reached listener is the tree's if its inode is among the tree's sockets. Otherwise the second
// reading decides: a socket that is gone is dropped, and one still there is a stranger's, unless a
// tree process hid its descriptors, which makes the answer Unknown.
TEST(ListenerVerdict, every_reached_listener_must_be_the_trees_and_one_gone_blames_nobody)
{
    using Kind = ListenerVerdict::Kind;
    auto const ours = listener("127.0.0.1", 100, 0);
    auto const stranger = listener("127.0.0.1", 200, 65534);
    auto const stranger_v6 = listener("::ffff:127.0.0.1", 300, 65534);
    auto reopened = ours; // The inode number again, on a new socket.
    // The cookie becomes 701 instead of 700 while the inode stays 100, so a comparison by inode
    // alone would wrongly see the old socket as still open.
    reopened.cookie += 1;
    // reached is the first reading of the listeners and still_listening the later one; tree_inodes
    // and hidden_pids are what the scan of the tree found in between.
    struct Case {
        char const* what;
        std::vector<TcpListener> reached;
        std::vector<std::uint64_t> tree_inodes;
        std::vector<std::uint32_t> hidden_pids;
        std::vector<TcpListener> still_listening;
        Kind expected;
        std::optional<std::uint32_t> uid {};
        std::optional<std::string> stranger_at {};
    };
    // In the case of a stranger that stayed, neither 100 nor 200 is in the tree; 100 is missing
    // from the second reading and drops out, and 200 remains, so the verdict names uid 65534 at
    // 127.0.0.1.
    std::vector<Case> const cases {
        { "the tree's listener", { ours }, { 100 }, {}, { ours }, Kind::OwnedByTree },
        { "nothing reached listens", {}, {}, {}, {}, Kind::NoListener },
        { "a stranger's listener", { stranger }, {}, {}, { stranger }, Kind::OtherOwner, 65534, "127.0.0.1" },
        { "a stranger beside the tree", { ours, stranger_v6 }, { 100 }, {}, { ours, stranger_v6 }, Kind::OtherOwner, 65534, "::ffff:127.0.0.1" },
        { "the tree's listener closed between the reads", { ours }, {}, {}, {}, Kind::NoListener },
        { "its inode came back on another socket", { ours }, {}, {}, { reopened }, Kind::NoListener },
        { "a stranger that stayed beside one that closed", { ours, stranger }, {}, {}, { stranger }, Kind::OtherOwner, 65534, "127.0.0.1" },
        { "a tree process hid its descriptors", { stranger }, {}, { 77 }, { stranger }, Kind::Unknown },
        { "hidden descriptors do not matter once the listener is found", { ours }, { 100 }, { 77 }, { ours }, Kind::OwnedByTree },
    };
    for (auto const& c : cases) {
        SocketOwners owners;
        // The owner's pid is arbitrary; nothing below checks it.
        for (auto inode : c.tree_inodes)
            owners.pid_by_inode.emplace(inode, 42);
        owners.unreadable = c.hidden_pids;
        auto verdict = judge_tcp_listener(8212, c.reached, owners, c.still_listening);
        EXPECT_EQ(verdict.kind, c.expected) << c.what << ": " << verdict.text;
        // Set only for a stranger: the tree's own listener has uid 0, yet its verdict must carry
        // no uid.
        EXPECT_EQ(verdict.owner_uid, c.uid) << c.what;
        EXPECT_EQ(verdict.foreign_address ? std::optional { verdict.foreign_address->text() } : std::nullopt, c.stranger_at) << c.what;
        EXPECT_FALSE(verdict.text.empty()) << c.what;
    }
}

} // namespace
} // namespace ward::proc

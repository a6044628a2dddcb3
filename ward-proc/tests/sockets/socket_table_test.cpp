#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <ward/proc/socket_table.h>

namespace ward::proc {
namespace {

// Lines as the kernel prints them (trailing fields and padding included).
constexpr char const* v4_listener
    = "   1: 0100007F:A71F 00000000:0000 0A 00000000:00000001 00:00000000 00000000  1000        0 1388428 2 000000000de98b21 100 0 0 10 0   ";
constexpr char const* v6_any_listener = "   0: 00000000000000000000000000000000:EAFF 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                                        "00:00000000 00000000     0        0 1388430 1 00000000ab66013b 100 0 0 10 0";

TEST(SocketTable, reads_lines_as_the_kernel_prints_them)
{
    struct Case {
        char const* what;
        SocketTable table;
        std::string line;
        std::optional<std::string> address; // None: the line must be refused.
        std::uint16_t port { 0 };
        std::uint8_t state { 0 };
        std::uint64_t inode { 0 };
        std::uint32_t uid { 0 };
    };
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
        if (!c.address) {
            EXPECT_FALSE(entry) << c.what;
            continue;
        }
        ASSERT_TRUE(entry) << c.what;
        EXPECT_EQ(entry->table, c.table) << c.what;
        EXPECT_EQ(entry->local_address.text(), *c.address) << c.what;
        EXPECT_EQ(entry->local_port, c.port) << c.what;
        EXPECT_EQ(entry->state, c.state) << c.what;
        EXPECT_EQ(entry->inode, c.inode) << c.what;
        EXPECT_EQ(entry->uid, c.uid) << c.what;
    }
}

TEST(SocketTable, a_table_skips_its_titles_and_counts_what_it_could_not_read)
{
    std::string text = std::string { "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" }
        + v4_listener + "\n" + "garbage\n" + "\n" + "   2: 0100007F:A71F 0100007F:A492 01 00000000:00000000 00:00000000 00000000 0 0 0\n";
    auto parsed = parse_socket_table(text, SocketTable::Tcp);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].inode, 1388428u);
    EXPECT_TRUE(parsed.entries[0].is_tcp_listener());
    EXPECT_FALSE(parsed.entries[1].is_tcp_listener());
    EXPECT_EQ(parsed.unreadable_lines, 1u);
}

SocketEntry table_entry(SocketTable table, std::uint16_t port, std::uint8_t state, std::uint64_t inode, std::uint32_t uid)
{
    SocketEntry entry;
    entry.table = table;
    entry.local_address.ipv6 = table == SocketTable::Tcp6 || table == SocketTable::Udp6;
    entry.local_address.bytes[0] = entry.local_address.ipv6 ? 0 : 127;
    entry.local_address.bytes[3] = entry.local_address.ipv6 ? 0 : 1;
    entry.local_port = port;
    entry.state = state;
    entry.inode = inode;
    entry.uid = uid;
    return entry;
}

TEST(SocketTable, every_listener_on_the_port_must_be_the_trees)
{
    using Kind = ListenerVerdict::Kind;
    auto const v4 = table_entry(SocketTable::Tcp, 8212, tcp_listen_state, 100, 1000);
    auto const v6 = table_entry(SocketTable::Tcp6, 8212, tcp_listen_state, 200, 0);
    auto const elsewhere = table_entry(SocketTable::Tcp, 9000, tcp_listen_state, 300, 7);
    auto const connection = table_entry(SocketTable::Tcp, 8212, 0x01, 400, 7);
    auto const udp = table_entry(SocketTable::Udp, 8212, 0x07, 500, 7);
    auto const udp_numbered_as_listen = table_entry(SocketTable::Udp6, 8212, tcp_listen_state, 600, 7);
    struct Case {
        char const* what;
        std::vector<SocketEntry> entries;
        std::vector<std::uint64_t> tree_inodes;
        std::vector<std::uint32_t> hidden_pids;
        std::size_t unreadable_lines { 0 };
        Kind expected;
        std::optional<std::uint32_t> uid {};
        std::optional<std::string> stranger_at {};
    };
    std::vector<Case> const cases {
        { "the tree's listener", { elsewhere, v4, connection, udp }, { 100 }, {}, 0, Kind::OwnedByTree },
        { "the tree listens on both families", { v4, v6 }, { 100, 200 }, {}, 0, Kind::OwnedByTree },
        { "a stranger's listener", { v4 }, {}, {}, 0, Kind::OtherOwner, 1000, "127.0.0.1" },
        { "a stranger beside the tree", { v4, v6 }, { 100 }, {}, 0, Kind::OtherOwner, 0, "::" },
        { "only another port listens", { elsewhere }, {}, {}, 0, Kind::NoListener },
        { "a connection on the port is no listener", { connection }, {}, {}, 0, Kind::NoListener },
        { "UDP sockets on the port are no listener", { udp, udp_numbered_as_listen }, {}, {}, 0, Kind::NoListener },
        { "a tree process hid its descriptors", { v4 }, {}, { 77 }, 0, Kind::Unknown },
        { "hidden descriptors do not matter once the listener is found", { v4 }, { 100 }, { 77 }, 0, Kind::OwnedByTree },
        { "an unread line may be a listener", {}, {}, {}, 1, Kind::Unknown },
        { "an unread line may be a stranger beside the tree", { v4 }, { 100 }, {}, 1, Kind::Unknown },
        { "a stranger is certain whatever else did not read", { v4 }, {}, {}, 3, Kind::OtherOwner, 1000, "127.0.0.1" },
    };
    for (auto const& c : cases) {
        SocketOwners owners;
        for (auto inode : c.tree_inodes)
            owners.pid_by_inode.emplace(inode, 42);
        owners.unreadable = c.hidden_pids;
        auto verdict = judge_tcp_listener(8212, c.entries, c.unreadable_lines, owners);
        EXPECT_EQ(verdict.kind, c.expected) << c.what << ": " << verdict.text;
        EXPECT_EQ(verdict.owner_uid, c.uid) << c.what;
        EXPECT_EQ(verdict.foreign_address ? std::optional { verdict.foreign_address->text() } : std::nullopt, c.stranger_at) << c.what;
        EXPECT_FALSE(verdict.text.empty()) << c.what;
    }
}

} // namespace
} // namespace ward::proc

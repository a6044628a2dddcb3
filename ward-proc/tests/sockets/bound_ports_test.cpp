/*
 * Feeds socket table lines through the parser and gathers the ports that count as bound. UDP ports
 * count in whatever state the socket is, TCP ports only for a listener, and IPv4 and IPv6 entries
 * end up in the same two sets.
 */
#include <gtest/gtest.h>
#include <ward/proc/socket_table.h>

namespace ward::proc {
namespace {

// Lines as the kernel prints them, one table each; 0x2013 is 8211, 0x6987 is 27015, 0x2014 is 8212.
TEST(BoundPorts, udp_counts_in_any_state_and_tcp_only_while_listening_on_either_family)
{
    struct Row {
        SocketTable table;
        char const* line;
    };
    // The field after the two addresses is the state: 0A is listening, 01 is connected. The
    // connected UDP socket on 0x9C40 counts as 40000, while the connected TCP socket on 0x1F90,
    // which is 8080, is left out. 0x2015 is 8213.
    std::vector<Row> const rows {
        { SocketTable::Udp, "  12: 00000000:2013 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 5001 2 0 0" },
        { SocketTable::Udp6, "   3: 00000000000000000000000001000000:6987 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000 "
                             " 1000        0 5002 2 0 0" },
        { SocketTable::Udp, "  13: 0100007F:9C40 0100007F:0035 01 00000000:00000000 00:00000000 00000000  1000        0 5003 2 0 0" },
        { SocketTable::Tcp6, "   0: 00000000000000000000000001000000:2014 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                             "00000000  1000        0 5004 1 0 100 0 0 10 0" },
        { SocketTable::Tcp, "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 5005 1 0 20 4 30 10 -1" },
        { SocketTable::Tcp, "   2: 00000000:2015 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5006 1 0 100 0 0 10 0" },
    };
    std::vector<SocketEntry> entries;
    for (auto const& row : rows) {
        auto entry = parse_socket_line(row.line, row.table);
        // A line that does not parse stops the test here, before the missing entry is
        // dereferenced.
        ASSERT_TRUE(entry) << row.line;
        entries.push_back(*entry);
    }
    auto const ports = bound_ports(entries);
    EXPECT_EQ(ports.udp, (std::set<std::uint16_t> { 8211, 27015, 40000 })) << "an IPv6-only socket and a connected one count";
    EXPECT_EQ(ports.tcp_listening, (std::set<std::uint16_t> { 8212, 8213 })) << "an established connection is no listener";
}

} // namespace
} // namespace ward::proc

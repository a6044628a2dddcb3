/*
 * Collects the local ports in use from the four socket tables: the port of every UDP socket, but a
 * TCP port only where a socket listens on it.
 */
#include <ward/proc/socket_table.h>

namespace ward::proc {

BoundPorts bound_ports(std::span<SocketEntry const> entries)
{
    BoundPorts ports;
    for (auto const& entry : entries) {
        if (!entry.is_tcp())
            ports.udp.insert(entry.local_port);
        else if (entry.is_tcp_listener())
            ports.tcp_listening.insert(entry.local_port);
    }
    return ports;
}

BoundPorts read_bound_ports()
{
    std::vector<SocketEntry> entries;
    // A table that can't be read is skipped, so the result may lack ports that are bound.
    for (auto table : { SocketTable::Tcp, SocketTable::Tcp6, SocketTable::Udp, SocketTable::Udp6 })
        if (auto read = read_socket_table(table))
            entries.insert(entries.end(), read->entries.begin(), read->entries.end());
    return bound_ports(entries);
}

} // namespace ward::proc

#include <hostwarden/netcfg/port_listen_check.h>

namespace hostwarden::netcfg {

types::PortListenCheckDto port_listen_check(ward::core::PortAssignment const& ports, ward::proc::BoundPorts const& bound)
{
    return types::PortListenCheckDto {
        .game_udp_listening = bound.udp.contains(ports.game),
        .query_udp_listening = bound.udp.contains(ports.query),
        .rest_tcp_listening = bound.tcp_listening.contains(ports.rest),
    };
}

types::PortListenCheckDto port_listen_check(ward::core::InstanceSpec const& spec)
{
    return port_listen_check(spec.ports, ward::proc::read_bound_ports());
}

} // namespace hostwarden::netcfg

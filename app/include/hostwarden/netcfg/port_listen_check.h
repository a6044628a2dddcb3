#pragma once
// Whether something on this machine is bound to each of an instance's ports right now: UDP on the game and query
// ports, a TCP listener on the REST port, from the kernel's socket tables. Any process's socket counts; nothing
// is said about reachability from the internet. Blocking (it reads /proc).

#include <hostwarden/wire/app_records.h>
#include <ward/core/model/instance_spec.h>
#include <ward/proc/socket_table.h>

namespace hostwarden::netcfg {

types::PortListenCheckDto port_listen_check(ward::core::PortAssignment const& ports, ward::proc::BoundPorts const& bound);
types::PortListenCheckDto port_listen_check(ward::core::InstanceSpec const& spec);

} // namespace hostwarden::netcfg

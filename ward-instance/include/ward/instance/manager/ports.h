#pragma once

// Whether an instance's three ports can still be taken on this machine, asked right before a Start is sent. The
// check binds each port on 127.0.0.1 and lets it go at once; it never retries and never waits. A program that
// takes a port between the check and the server's own bind is not detected here.

#include <cstdint>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

/// Refuses (InvalidSpec) while the game or query UDP port or the REST TCP port cannot be bound on 127.0.0.1,
/// checked in that order; the first held port decides. Synchronous and short; holds no lock.
core::CoreErrorOr<void> ensure_ports_free(core::PortAssignment const& ports);

/// Refuses (InvalidSpec) while a datagram socket cannot be bound to 127.0.0.1 on the port; `label` names the port
/// in the refusal ("game", "query").
core::CoreErrorOr<void> check_udp_port_free(std::uint16_t port, std::string_view label);

/// Refuses (InvalidSpec) while a stream socket cannot be bound to 127.0.0.1 on the port and listen there. A port
/// left in TIME_WAIT by an earlier server counts as free; one that a listener holds does not.
core::CoreErrorOr<void> check_rest_port_free(std::uint16_t port);

} // namespace ward::instance

#pragma once

// Loopback ports for tests that need one nobody listens on: held for the object's life and never listened on, so a
// connection to it is refused and no other program can take it in between.

#include <ward/testing/held_port.h>

namespace ward::api::testing {

using ReservedPort = ward::testing::HeldTcpPort;

} // namespace ward::api::testing

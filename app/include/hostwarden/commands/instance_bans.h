#pragma once

// The ban list's per-instance delete as the instance deletion reaches it; the ban store implements it.

#include <ward/core/seams/instance_bans.h>

namespace hostwarden::commands {

using InstanceBans = ward::core::InstanceBans;

} // namespace hostwarden::commands

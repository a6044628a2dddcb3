#pragma once

// The ban store's per-instance delete (`bans.db`, player administration), as the instance deletion reaches it.
// The store itself is player administration's; until it is part of the application state the deletion is handed
// this seam, and tests a double.

#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace hostwarden::commands {

class InstanceBans {
public:
    virtual ~InstanceBans() = default;
    /// `DELETE FROM bans WHERE instance = ?1` with the id's canonical text. Blocking: run on the blocking pool.
    virtual ward::core::CoreErrorOr<void> clear_instance_bans(ward::core::InstanceId id) = 0;
};

} // namespace hostwarden::commands

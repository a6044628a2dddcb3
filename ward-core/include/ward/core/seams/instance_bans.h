#pragma once

// The per-instance delete of the ban list (`bans.db`), as the instance deletion reaches it: the ban store serves
// it, tests a double.

#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::core {

/// Forgets every recorded ban of one instance.
class InstanceBans {
public:
    virtual ~InstanceBans() = default;
    /// Deletes the instance's rows. Blocking: run on the blocking pool.
    virtual CoreErrorOr<void> clear_instance_bans(InstanceId id) = 0;
};

} // namespace ward::core

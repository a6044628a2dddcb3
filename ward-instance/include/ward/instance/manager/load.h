#pragma once

// The start-up load: fills the registry from the stored profiles. For every profile it decides whether it is
// admitted, whether it is quarantined, the state its actor starts in, whether a server that outlived the previous
// run is adopted, whether a foreign server answers its REST port, whether it may join the registry, and, once it
// has, whether a world parked by an interrupted restore or migration is put back; then it tells the operator,
// through manager events, about every profile it skipped, left out, quarantined, reconnected or found orphaned.
// Nothing here stops, kills or starts a server. Log target `ward_core::manager::registry` unless named otherwise.
//
// File and process-table work runs on the blocking pool. Besides that, the load waits only for the start-up
// probes, which all run at once as tasks of their own and are awaited in scan order. The load never rewrites a
// stored profile. Run again on a registry that still holds entries, it leaves those entries and their records be.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// A stored profile that could not be loaded, with the operator's sentence and the profile's file; the nil id when
/// its file name is not an id.
struct SkippedProfile {
    core::InstanceId instance {};
    std::string message {};
    std::string path {};
    bool operator==(SkippedProfile const&) const = default;
};

/// Loads every stored profile into the registry and answers the profiles skipped. Fails (Io) only when an existing
/// `instances` folder cannot be listed.
boost::asio::awaitable<core::CoreErrorOr<std::vector<SkippedProfile>>> load_instances(std::shared_ptr<InstanceManager> manager);

} // namespace ward::instance

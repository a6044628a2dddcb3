#pragma once
// Arming and calling off a timed graceful stop of an instance. The arming replaces the instance's earlier stop
// (its countdown aborted, no StopCancelled), starts the new countdown and publishes StopScheduled; calling off
// publishes StopCancelled. Both events are published while `armed_stops` is still locked, so the order of the
// events matches the order of the changes to the map. Log target `ward_core::manager::schedule`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/instance/schedule/countdown.h>

namespace ward::instance {

class InstanceManager;

/// The refusal of a lead outside 60 to 86400 seconds: one unsigned comparison, so any value below 60 wraps and
/// fails too.
core::CoreErrorOr<void> check_stop_lead(std::uint32_t secs);

/// Arms a graceful stop `secs` seconds from now (60 to 86400, else `check_stop_lead`'s refusal), replacing the
/// instance's earlier armed stop without a StopCancelled; unknown id: "unknown instance {id}". The caller has
/// refused an instance that is not running and made a blank message none.
core::CoreErrorOr<void> schedule_stop(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::uint32_t secs,
    std::optional<std::string> message, StopAnnounce announce);

/// Removes the instance's armed stop and aborts its countdown; true when there was one. Publishes nothing.
bool cancel_armed_stop(InstanceManager& manager, core::InstanceId id);

/// The operator's calling off (and the deletion's): `cancel_armed_stop`, with StopCancelled for the instance when
/// there was a stop.
bool call_off_armed_stop(InstanceManager& manager, core::InstanceId id);

} // namespace ward::instance

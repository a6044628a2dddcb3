#pragma once

// The JSON forms of the instance records. Reading matches keys exactly, skips unknown keys, accepts null only for
// rss_restart_mb and reports the first problem as a Json error. Writing builds nlohmann::json objects, which keep
// their keys in ascending byte order.

#include <nlohmann/json.hpp>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::core {

using Json = nlohmann::json;

CoreErrorOr<InstanceSpec> instance_spec_from_json(Json const& value);
/// Fails (Json) only for an install folder whose path is not valid UTF-8.
CoreErrorOr<Json> instance_spec_to_json(InstanceSpec const& spec);

CoreErrorOr<PortAssignment> port_assignment_from_json(Json const& value);
Json port_assignment_to_json(PortAssignment const& ports);

CoreErrorOr<UpdatePolicy> update_policy_from_json(Json const& value);
Json update_policy_to_json(UpdatePolicy const& policy);

CoreErrorOr<ScheduledTask> scheduled_task_from_json(Json const& value);
Json scheduled_task_to_json(ScheduledTask const& task);

/// The action's name on disk: "Restart", "Backup", "Update", "Announce" or "Unknown".
std::string_view task_action_name(TaskActionKind kind);

} // namespace ward::core

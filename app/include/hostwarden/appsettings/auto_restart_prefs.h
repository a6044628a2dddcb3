#pragma once
// The auto-restart preference of each registered instance, as the start-up sequence restores it.

#include <hostwarden/appsettings/app_settings.h>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <ward/core/model/uuid.h>

namespace hostwarden::appsettings {

/// A registered instance as the registry lists it: its id text and its name.
using RegisteredInstance = std::pair<std::string, std::string>;

/// (id, auto_restart) for each instance whose id text reads, in input order. An instance without preferences in
/// `settings.instances` takes the default preference (on). Never fails: an id text that does not read is left
/// out (the registry writes every id in a form that reads).
std::vector<std::pair<ward::core::InstanceId, bool>> parse_instance_keys(std::span<RegisteredInstance const> instances,
                                                                        AppSettings const& settings);

} // namespace hostwarden::appsettings

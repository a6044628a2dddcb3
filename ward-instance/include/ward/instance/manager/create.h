#pragma once

// What makes a new instance unique on this machine: its slug, its ports, its admin password and whether its
// folder may be used, and the settings an import forces. Creation itself is create_instance.h, import
// import_instance.h.

#include <filesystem>
#include <map>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/instance/manager/admin_password.h>
#include <ward/instance/manager/import_settings.h>
#include <ward/instance/manager/install_folder_checks.h>
#include <ward/instance/manager/port_allocation.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/slug.h>

namespace ward::instance {

/// The slugs of every entry.
TakenSlugs collect_taken_slugs(std::map<core::InstanceId, InstanceEntry> const& entries);

/// The install root joined with the name's slug, made unique among the registered instances. Takes the entries
/// lock for the look-up only.
core::CoreErrorOr<std::filesystem::path> plan_install_dir(InstanceManager& manager, std::filesystem::path const& install_root, std::string_view name);

} // namespace ward::instance

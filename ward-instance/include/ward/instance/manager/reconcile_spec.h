#pragma once

// The manager's step of a settings save: the edited PalWorldSettings.ini and the instance's stored profile are
// made to agree and written as one change. Five settings are mirrored in the profile (ServerName, ServerPlayerMaxNum,
// PublicPort, RESTAPIPort, AdminPassword); the step refuses what would cut Hostwarden off from the server's REST
// control plane, repairs the two settings Hostwarden cannot work without, writes the file and then the profile
// (putting the file back when the profile cannot be written), and hands the saved document and the new definition
// to the actor and the scheduler. Blocking file work: run it on the blocking pool.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/write.h>
#include <ward/core/model/uuid.h>
#include <ward/core/profile/staged_file.h>

namespace ward::instance {

class InstanceManager;

/// The two writes a test may make fail; empty members are the real ones.
struct ReconcileFaults {
    std::function<core::CoreErrorOr<void>(core::StagedFile)> commit_profile {};
    std::function<core::CoreErrorOr<void>(core::ini::SettingsPrevious const&)> restore_settings {};
};

/// The process-wide seam of the step's writes; tests only.
ReconcileFaults& reconcile_faults();

/// Reconciles and writes one instance's edited settings document. Answers the save's warnings in order (empty
/// ServerName, admin password written back, RESTAPIEnabled repaired, RCONEnabled notice), or the refusal or write
/// failure; a refusal leaves the file, the profile, the registry and the actor untouched.
core::CoreErrorOr<std::vector<std::string>> reconcile_spec(InstanceManager& manager, core::InstanceId id, std::filesystem::path const& settings_path,
                                                          core::ini::IniDoc const& edited);

} // namespace ward::instance

#pragma once

// What the PalDefender command bodies share: their managed seams, the instance and its spec, the refusal of an
// install the server could never load, and the record writers.

#include <expected>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/paldefender_seams.h>
#include <hostwarden/wire/backup_plugin_records.h>
#include <memory>
#include <string>
#include <string_view>
#include <ward/core/model/instance_spec.h>
#include <ward/core/paldefender/engine.h>

namespace hostwarden::commands::paldefender {

/// The state, seams, instance id and registered spec of a command that names an instance; the failure text of
/// each step otherwise ("unknown instance" for an id that is not registered).
struct PluginTarget {
    std::shared_ptr<startup::AppState> state;
    std::shared_ptr<PalDefenderSeams> seams;
    ward::core::InstanceId id;
    ward::core::InstanceSpec spec;
};
ArgResult<PluginTarget> plugin_target(Invocation const& invocation);

/// The refusal of both installs on a server that cannot load the plug-in; nothing when it can.
std::optional<std::string> refuse_unloadable_install(std::string_view command, PluginTarget const& target);

types::PalDefenderInstallReportDto install_report_dto(ward::core::paldefender::InstallReport report);
JsonText install_report_json(ward::core::paldefender::InstallReport report);

} // namespace hostwarden::commands::paldefender

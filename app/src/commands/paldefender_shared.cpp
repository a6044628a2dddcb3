#include "commands/paldefender_shared.h"

#include <fmt/format.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/core/paldefender/plugin_layout.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands::paldefender {

ArgResult<PluginTarget> plugin_target(Invocation const& invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        return std::unexpected(std::move(target).error());
    auto seams = invocation.state<PalDefenderSeams>("app");
    if (!seams)
        return std::unexpected(std::move(seams).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        return std::unexpected(error::to_cmd_err(invocation.command(), "unknown instance"));
    return PluginTarget { std::move(target->state), std::move(*seams), target->id, std::move(*spec) };
}

std::optional<std::string> refuse_unloadable_install(std::string_view command, PluginTarget const& target)
{
    if (ward::core::paldefender::server_loads_plugin(target.seams->platform))
        return std::nullopt;
    auto refusal = ward::core::CoreError::invalid_spec(fmt::format(
        "PalDefender is a Windows plug-in; the Linux dedicated server cannot load it, so Hostwarden does not install it on {}. Nothing was changed.",
        target.spec.slug));
    return error::to_cmd_err(command, refusal);
}

types::PalDefenderInstallReportDto install_report_dto(ward::core::paldefender::InstallReport report)
{
    return types::PalDefenderInstallReportDto { std::move(report.installed), std::move(report.replaced) };
}

JsonText install_report_json(ward::core::paldefender::InstallReport report)
{
    wire::JsonWriter out;
    types::write_paldefender_install_report(out, install_report_dto(std::move(report)));
    return JsonText { out.take() };
}

} // namespace hostwarden::commands::paldefender

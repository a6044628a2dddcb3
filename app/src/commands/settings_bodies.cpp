#include <hostwarden/appsettings/app_settings_dto.h>
#include <hostwarden/appsettings/settings_commands.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/notify/swappable_notify.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/reporter/reporter.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/startup/metrics_maintenance.h>
#include <hostwarden/wire/app_records.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/blocking.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;

JsonText settings_json(types::AppSettingsDto const& dto)
{
    wire::JsonWriter out;
    types::write_app_settings(out, dto);
    return { out.take() };
}

Outcome answer(CommandResult<types::AppSettingsDto> const& result)
{
    if (!result)
        return std::unexpected(result.error());
    return settings_json(*result);
}

appsettings::AppSettingsCommandContext save_context(std::shared_ptr<AppState> const& state)
{
    auto manager = state->manager;
    appsettings::AppSettingsCommandContext context {
        .store = state->settings_store,
        .data_root = state->data_root,
        .notifier = state->notifier,
        .instance_list = [manager] {
            std::vector<notify::NotifierInstance> out;
            for (auto const& [spec, current] : manager->list_instances())
                out.push_back({ spec.id.text(), spec.slug });
            return out;
        },
        .start_metrics_prune = [manager, metrics = state->metrics](std::uint32_t retention_days) {
            if (metrics)
                manager->tasks().spawn(startup::prune_metrics_after_retention_change(metrics, retention_days), "metrics prune after retention change");
        },
        .refresh_redaction_values = [data_root = state->data_root] { reporter::refresh_redaction_values(data_root); },
        .set_crash_reporting_enabled = [](bool on) { reporter::set_crash_reports_enabled(on); },
        .set_console_window_mode = [manager](appsettings::ConsoleWindowMode mode) { manager->services().policy.console_window->set(mode); },
        .set_schedule_context = [manager](std::filesystem::path root, std::uint32_t keep_last) {
            ward::instance::set_schedule_context(*manager, std::move(root), keep_last);
        },
        .launch_at_login = state->launch_at_login,
    };
    return context;
}

asio::awaitable<Outcome> appsettings_get_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto loaded = co_await appsettings::appsettings_get((*state)->settings_store);
    co_return answer(loaded);
}

asio::awaitable<Outcome> appsettings_save_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto settings = invocation.record<types::AppSettingsDto>("settings", types::read_app_settings_dto);
    if (!settings)
        co_return std::unexpected(std::move(settings).error());
    auto saved = co_await appsettings::appsettings_save(save_context(*state), std::move(*settings));
    co_return answer(saved);
}

asio::awaitable<Outcome> eula_accept_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto accept = [store = (*state)->settings_store] { return appsettings::eula_accept(store); };
    auto accepted = co_await ward::rt::on_blocking_pool(std::move(accept));
    co_return answer(accepted);
}

} // namespace

std::vector<CommandBody> settings_bodies()
{
    return {
        { "appsettings_get", {}, appsettings_get_body },
        { "appsettings_save", {}, appsettings_save_body },
        { "eula_accept", {}, eula_accept_body },
    };
}

} // namespace hostwarden::commands

#include <hostwarden/commands/refresh_notifier.h>

#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace hostwarden::commands {

std::vector<notify::NotifierInstance> notifier_instance_list(ward::instance::InstanceManager& manager)
{
    std::vector<notify::NotifierInstance> out;
    for (auto const& [spec, state] : manager.list_instances())
        out.push_back({ spec.id.text(), spec.slug });
    return out;
}

boost::asio::awaitable<void> refresh_notifier_after_change(std::shared_ptr<startup::AppState> state)
{
    auto load = [state] { return appsettings::load_app_settings_locked(state->settings_store); };
    auto settings = co_await ward::rt::on_blocking_pool(std::move(load));
    if (!settings) {
        ward::rt::log::warn("hostwarden_lib::commands", "could not re-read app settings; the notifier keeps its previous view",
                            { { "error", settings.error() } });
        co_return;
    }
    if (!state->notifier)
        co_return;
    auto instances = notifier_instance_list(*state->manager);
    co_await notify::rebuild_notifier(state->notifier, std::move(instances), std::move(*settings));
}

} // namespace hostwarden::commands

#include <hostwarden/autostart/launch_at_login.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/shell/message_dialogs.h>
#include <hostwarden/events/application_pump.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/exit/app_handle.h>
#include <hostwarden/exit/exit_wiring.h>
#include <ward/rt/task_scope.h>
#include <hostwarden/folders/folder_commands.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/startup/setup_step.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <ward/instance/manager/registry.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/steam/steamcmd_ops.h>

namespace hostwarden::startup {

namespace {

constexpr std::chrono::seconds manager_budget { 10 };

std::filesystem::path own_executable()
{
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    return code ? std::filesystem::path {} : path;
}

} // namespace

void run_shutdown_step(shell::ShutdownContext& context)
{
    // A prompt's watchdog still waiting has nothing left to guard.
    if (auto exits = context.state.get<exit::AppHandle>()) {
        exits->tasks->cancel();
        if (!exits->tasks->wait_idle(manager_budget))
            ward::rt::log::warn("hostwarden_lib", "the exit paths' tasks were still running when their shutdown budget was spent");
    }
    auto state = context.state.get<AppState>();
    if (!state)
        return;
    if (auto bus = context.state.get<events::EventBus>(); bus && !events::stop_event_pump(*bus, manager_budget))
        ward::rt::log::warn("hostwarden_lib", "the event pump's tasks were still running when their shutdown budget was spent");
    // The servers keep running: what the manager ends here is its own supervision, which the next start takes up
    // again from the servers' records.
    state->manager->tasks().cancel();
    if (!state->manager->tasks().wait_idle(manager_budget))
        ward::rt::log::warn("hostwarden_lib", "the instance manager's tasks were still running when their shutdown budget was spent");
    // The process backend's reapers and exit watchers use it until they end; they go before the runtime does.
    if (auto backend = std::dynamic_pointer_cast<ward::proc::ProcessBackend>(state->manager->services().process_control)) {
        backend->tasks().cancel();
        if (!backend->tasks().wait_idle(manager_budget))
            ward::rt::log::warn("hostwarden_lib", "the process backend's tasks were still running when their shutdown budget was spent");
    }
    if (auto steam = context.state.get<ward::steam::SteamCmdOps>()) {
        auto stopped = boost::asio::co_spawn(context.runtime.executor(), steam->stop(), boost::asio::use_future);
        if (stopped.wait_for(manager_budget) != std::future_status::ready)
            ward::rt::log::warn("hostwarden_lib", "the SteamCMD operations did not stop within their shutdown budget");
    }
}

shell::ShellHooks application_hooks()
{
    // Shared by the hooks: the dialogs live on the main loop the setup step is handed.
    auto dialogs = std::make_shared<std::unique_ptr<error::MessageDialogs>>();
    // The window and run-event hooks find the ways out in the state map the setup step fills.
    auto state = std::make_shared<commands::StateMap*>(nullptr);
    shell::ShellHooks hooks;
    hooks.on_window_event = exit::window_event_handler(state);
    hooks.on_run_event = exit::run_event_handler(state);
    hooks.setup = [dialogs, state](shell::SetupContext& context) {
        *state = &context.state;
        *dialogs = shell::message_dialogs_for(context.loop, context.headless);
        SetupOptions options;
        options.data_folder = context.data_folder;
        options.dialogs = dialogs->get();
        options.launch_at_login = std::make_shared<autostart::XdgAutostartEntry>(autostart::xdg_config_home(), own_executable());
        options.file_manager = folders::desktop_file_manager();
        return run_setup_step(context, std::move(options));
    };
    hooks.shutdown = run_shutdown_step;
    return hooks;
}

} // namespace hostwarden::startup

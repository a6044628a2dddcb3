#include <hostwarden/autostart/launch_at_login.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/shell/message_dialogs.h>
#include <hostwarden/exit/exit_wiring.h>
#include <hostwarden/folders/folder_commands.h>
#include <hostwarden/startup/setup_step.h>
#include <hostwarden/startup/stop_list.h>
#include <ward/rt/runtime.h>

namespace hostwarden::startup {

namespace {

// What each service's stop may take.
constexpr std::chrono::seconds service_budget { 10 };

std::filesystem::path own_executable()
{
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    return code ? std::filesystem::path {} : path;
}

} // namespace

void run_shutdown_step(shell::ShutdownContext& context)
{
    // The services the setup step built, last built first (the exit paths, the event pump, the instance manager,
    // the process backend, the SteamCMD operations), while the runtime still runs.
    if (auto stops = context.state.get<StopList>())
        stops->stop_all(context.runtime.executor(), service_budget);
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
    auto pending = std::make_shared<std::unique_ptr<PendingSetup>>();
    hooks.setup = [dialogs, state, pending](shell::SetupContext& context) -> ward::rt::ErrorOr<void> {
        *state = &context.state;
        *dialogs = shell::message_dialogs_for(context.loop, context.headless);
        SetupOptions options;
        options.data_folder = context.data_folder;
        options.dialogs = dialogs->get();
        options.launch_at_login = std::make_shared<autostart::XdgAutostartEntry>(autostart::xdg_config_home(), own_executable());
        options.file_manager = folders::desktop_file_manager();
        auto begun = begin_setup_step(context, std::move(options));
        if (!begun)
            return std::unexpected(std::move(begun).error());
        *pending = std::move(*begun);
        return {};
    };
    hooks.finish_setup = [pending](shell::SetupContext&) -> ward::rt::ErrorOr<void> {
        auto step = std::move(*pending);
        return step ? step->finish() : ward::rt::ErrorOr<void> {};
    };
    hooks.shutdown = run_shutdown_step;
    return hooks;
}

} // namespace hostwarden::startup

#pragma once

// The one-time start-up routine the shell runs on the main thread before it handles any event: the data folder,
// the log, the notifier, the SteamCMD operations, the instance manager with every stored instance, the
// application settings, and the shared state the commands use, in that fixed order. A step that cannot be done
// ends start-up by name with the start-up failure dialog; the shell then ends the process.

#include <filesystem>
#include <hostwarden/shell/shell.h>
#include <memory>
#include <ward/rt/error.h>

namespace hostwarden::error {
class MessageDialogs;
}
namespace hostwarden::autostart {
class LaunchAtLogin;
}
namespace hostwarden::folders {
class FileManager;
}

namespace hostwarden::startup {

/// What the setup step takes from outside the shell: where the data lives and the desktop's services.
struct SetupOptions {
    std::filesystem::path data_folder;
    /// The start-up failure dialog's host; standard error when none.
    error::MessageDialogs* dialogs { nullptr };
    std::shared_ptr<autostart::LaunchAtLogin> launch_at_login;
    std::shared_ptr<folders::FileManager> file_manager;
};

/// The setup step's second half: it waits for metrics.db and bans.db, which the first half opens on the blocking
/// pool, reports a failure of either as its named step, and then starts the event pump, manages the shared state
/// and starts the start-up task and the update checks. The context the first half was given must outlive it.
class PendingSetup {
public:
    virtual ~PendingSetup() = default;
    /// Once. A failure has been shown (and logged) before it is returned.
    virtual ward::rt::ErrorOr<void> finish() = 0;
};

/// Runs the setup step up to the databases and starts opening them; a failure has been shown (and logged where
/// the log exists) before it is returned, and then no database was touched.
ward::rt::ErrorOr<std::unique_ptr<PendingSetup>> begin_setup_step(shell::SetupContext& context, SetupOptions options);

/// Runs the setup step, both halves. On success the shared state is managed and the start-up task runs; a
/// failure has been shown (and logged where the log exists) before it is returned.
ward::rt::ErrorOr<void> run_setup_step(shell::SetupContext& context, SetupOptions options);

/// Ends what the setup step started: the services of its stop list (`StopList`), last built first, each awaited
/// within its budget.
void run_shutdown_step(shell::ShutdownContext& context);

/// The application's hooks for the shell: the desktop's dialogs, launch at log-on and file manager.
shell::ShellHooks application_hooks();

} // namespace hostwarden::startup

#pragma once
// The pieces of the window module, each in its own source; window_module.cpp puts them behind the interface.

#include <hostwarden/shell/window_module.h>
#include <memory>

namespace hostwarden::window {

/// The GTK main loop of the main thread.
std::unique_ptr<shell::MainLoop> make_gtk_main_loop();
/// Runs the GTK loop until quit(); SIGINT, SIGTERM and SIGHUP go to the host, whose answer may end the loop.
void run_gtk_main_loop(shell::MainLoop&, shell::WindowModuleHost const&);

/// Creates and shows the main window: a GtkWindow holding a WebKitWebView of the bridge's page.
std::unique_ptr<shell::MainWindow> make_desktop_window(shell::DesktopWindowConfig, shell::WindowModuleHost const&);

/// A GtkMessageDialog, run to its answer; true when its affirmative button (or OK) was pressed.
bool run_message_box(error::MessageDialogRequest const&);

} // namespace hostwarden::window

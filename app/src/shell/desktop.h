#pragma once
// Desktop mode: the GTK main loop and the main window, a WebKitGTK view of the bridge's page.

#include <filesystem>
#include <hostwarden/context/app_context.h>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/window.h>
#include <memory>
#include <string>

namespace hostwarden::shell {

/// True when GTK could open a display.
bool init_desktop();

/// The GTK main loop of the main thread.
std::unique_ptr<MainLoop> make_gtk_main_loop();
/// Runs the GTK loop until quit(); SIGINT, SIGTERM and SIGHUP quit it too.
void run_gtk_main_loop(MainLoop&);

/// What the window needs to know.
struct DesktopWindowConfig {
    context::WindowConfig window;
    context::WindowIcon icon {};
    std::string url;    // The page's address (no credential in it).
    std::string origin; // Navigations elsewhere open in the system browser.
    std::string token;  // The window's session, handed to the page before its scripts run.
    std::filesystem::path web_data; // Persistent web storage.
    WindowEventHandler on_event;
    MainLoop* loop { nullptr };
};

/// Creates and shows the main window; on the main thread.
std::unique_ptr<MainWindow> create_desktop_window(DesktopWindowConfig);

} // namespace hostwarden::shell

#pragma once
// The window module: the desktop shell's GTK and WebKitGTK code lives in hostwarden-window.so, installed beside
// the program and loaded (dlopen) only when a window opens, so the headless program maps no window toolkit. The
// program and the module meet only through the types below, none of which is GTK's, and through two C entry
// points. Nothing throws across them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <hostwarden/context/app_context.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/window.h>
#include <hostwarden/version.h>
#include <memory>
#include <string>
#include <string_view>

namespace hostwarden::shell {

/// The module's file name, beside the program's executable.
inline constexpr std::string_view window_module_file_name = "hostwarden-window.so";

/// Raised whenever a type or member below changes, so a module of another build is refused instead of called.
inline constexpr int window_module_interface_version = 1;

/// What the program and its module must agree on: the interface version and the program version, e.g.
/// "interface 1, Hostwarden 0.1.0-beta.15".
inline std::string window_module_stamp()
{
    return "interface " + std::to_string(window_module_interface_version) + ", Hostwarden " + std::string { version_text };
}

/// What the window needs to know.
struct DesktopWindowConfig {
    context::WindowConfig window;
    context::WindowIcon icon {};
    std::string url;    // The page's address (no credential in it).
    std::string origin; // Navigations elsewhere leave the window (WindowModuleHost::on_foreign_link).
    std::string token;  // The window's session, handed to the page before its scripts run.
    std::filesystem::path web_data; // Persistent web storage.
    WindowEventHandler on_event;
    MainLoop* loop { nullptr };
};

/// What the program lends the module: the module links none of the program's own libraries.
struct WindowModuleHost {
    /// SIGINT, SIGTERM or SIGHUP arrived (the name); answers whether the loop ends (the first such signal).
    std::function<bool(char const* signal_name)> on_end_signal;
    /// The page navigated off its origin: the program decides whether the link goes to the system browser.
    std::function<void(std::string const& uri)> on_foreign_link;
};

/// The desktop shell as the module implements it. Every call runs on the main thread.
class WindowModule {
public:
    virtual ~WindowModule() = default;
    /// True when GTK could open a display.
    virtual bool open_display() = 0;
    /// The GTK main loop of the main thread.
    virtual std::unique_ptr<MainLoop> make_main_loop() = 0;
    /// Runs the GTK loop until quit(); SIGINT, SIGTERM and SIGHUP go to the host's on_end_signal.
    virtual void run_main_loop(MainLoop&) = 0;
    /// Creates and shows the main window.
    virtual std::unique_ptr<MainWindow> create_window(DesktopWindowConfig) = 0;
    /// A modal message box; true when its affirmative button (or OK) was pressed.
    virtual bool show_message(error::MessageDialogRequest const&) = 0;
};

/// The module this process loaded, or null (headless, or no window could open). Once loaded it stays loaded.
WindowModule* loaded_window_module();

} // namespace hostwarden::shell

// The module's entry points, looked up by name with dlsym.
extern "C" {
/// The stamp the module was built with (window_module_stamp()); the program compares it before anything else.
using HostwardenWindowModuleStamp = char const* (*)();
/// The module's one instance, made on the first call; the host is copied.
using HostwardenWindowModuleOpen = hostwarden::shell::WindowModule* (*)(hostwarden::shell::WindowModuleHost const* host);
}

namespace hostwarden::shell {
inline constexpr char const* window_module_stamp_symbol = "hostwarden_window_module_stamp";
inline constexpr char const* window_module_open_symbol = "hostwarden_window_module_open";
} // namespace hostwarden::shell

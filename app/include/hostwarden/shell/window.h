#pragma once
// The main window as the shell's window commands and the second-launch callback use it. Desktop mode drives a GTK
// window; headless mode has none and every call is a no-op.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// Options of the native open dialog as the page sends them.
struct OpenDialogOptions {
    bool directory { false };
    bool multiple { false };
    std::optional<std::string> default_path;
    std::optional<std::string> title;
    nlohmann::json filters; // [{ "name": …, "extensions": [ … ] }] or null
};

/// The window labelled "main". Every call runs on the main thread.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void restore() = 0;        // From the minimised state.
    virtual void show() = 0;
    virtual ward::rt::ErrorOr<void> focus() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() const = 0;
    /// Asks to close: the window-event handler decides.
    virtual void request_close() = 0;
    virtual void start_dragging() = 0;
    /// The chosen path, paths (multiple), or null when nothing was chosen.
    virtual nlohmann::json open_dialog(OpenDialogOptions const&) = 0;
};

/// What happens to the main window that the shell asks the application about.
enum class WindowEvent { CloseRequested };

/// The window-event handler: answers whether the window may close now.
using WindowEventHandler = std::function<bool(WindowEvent)>;

} // namespace hostwarden::shell

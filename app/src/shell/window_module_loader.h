#pragma once
// Finds and loads the window module (hostwarden-window.so) beside the program, only when a window is to open.

#include <expected>
#include <filesystem>
#include <hostwarden/shell/window_module.h>
#include <string>

namespace hostwarden::shell {

/// Why no window module could be loaded.
enum class WindowModuleFault {
    Missing,    // No file at the path.
    Unloadable, // The loader refused it (a library it needs is missing, or it is no library) or it has no entry point.
    OtherBuild, // It belongs to another build of Hostwarden (another interface or program version).
};

/// A load that failed: the cause, and a complete sentence with the remedy for the operator.
struct WindowModuleError {
    WindowModuleFault fault;
    std::string message;
};

/// The module's path: beside the executable this process runs (/proc/self/exe).
std::filesystem::path window_module_beside_program();

/// Loads the module at `file` and opens it with `host` (copied); on success it is also loaded_window_module().
/// Once loaded it is never unloaded. Blocking (the dynamic loader reads files); on the main thread.
std::expected<WindowModule*, WindowModuleError> load_window_module(std::filesystem::path const& file, WindowModuleHost const& host);

} // namespace hostwarden::shell

#include "shell/window_module_loader.h"
#include <atomic>
#include <dlfcn.h>
#include <fmt/format.h>
#include <system_error>

namespace hostwarden::shell {

namespace {

std::atomic<WindowModule*> g_loaded { nullptr };

std::string last_loader_error()
{
    char const* text = ::dlerror();
    std::string reason = text ? text : "the dynamic loader gave no reason";
    while (reason.ends_with('.'))
        reason.pop_back();
    return reason;
}

} // namespace

WindowModule* loaded_window_module() { return g_loaded.load(); }

std::filesystem::path window_module_beside_program()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without /proc the name alone would make dlopen search the library path, so the folder stays explicit.
    auto folder = error ? std::filesystem::current_path(error) : program.parent_path();
    return folder / window_module_file_name;
}

std::expected<WindowModule*, WindowModuleError> load_window_module(std::filesystem::path const& file, WindowModuleHost const& host)
{
    std::error_code missing;
    if (!std::filesystem::exists(file, missing))
        return std::unexpected(WindowModuleError {
            WindowModuleFault::Missing,
            fmt::format("The window module {} is missing; reinstall Hostwarden so that it is beside the program again.", file.string()) });
    // NB: RTLD_NOW, so a library or symbol the module lacks fails here, not in the middle of opening the window.
    // The path holds a slash (it is absolute or relative to the folder), so dlopen searches nothing.
    auto const path = file.is_absolute() ? file : std::filesystem::absolute(file, missing);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return std::unexpected(WindowModuleError {
            WindowModuleFault::Unloadable,
            fmt::format("The window module {} could not be loaded ({}); install GTK 3 and WebKitGTK 4.1 (libwebkit2gtk-4.1-0), "
                        "or reinstall Hostwarden.",
                        path.string(), last_loader_error()) });
    auto stamp = reinterpret_cast<HostwardenWindowModuleStamp>(::dlsym(handle, window_module_stamp_symbol));
    auto open = reinterpret_cast<HostwardenWindowModuleOpen>(::dlsym(handle, window_module_open_symbol));
    if (!stamp || !open) {
        ::dlclose(handle);
        return std::unexpected(WindowModuleError {
            WindowModuleFault::Unloadable,
            fmt::format("The file {} is not a Hostwarden window module (it has no {}); reinstall Hostwarden.", path.string(),
                        stamp ? window_module_open_symbol : window_module_stamp_symbol) });
    }
    // A module of another build is never called: its types may differ from ours.
    std::string const theirs = stamp();
    if (auto const ours = window_module_stamp(); theirs != ours) {
        ::dlclose(handle);
        return std::unexpected(WindowModuleError {
            WindowModuleFault::OtherBuild,
            fmt::format("The window module {} belongs to another build of Hostwarden ({}; this program is {}); reinstall "
                        "Hostwarden so that the program and its window module come from the same build.",
                        path.string(), theirs, ours) });
    }
    auto* module = open(&host);
    g_loaded = module;
    return module;
}

} // namespace hostwarden::shell

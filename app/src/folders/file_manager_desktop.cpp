#include <hostwarden/folders/folder_commands.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <ward/rt/child_descriptors.h>
#include <ward/rt/log.h>

extern char** environ;

namespace hostwarden::folders {

namespace {

constexpr std::string_view log_target = "hostwarden_lib::folders";
constexpr int show_items_timeout_ms = 3000;

// Starts the program without waiting for it, holding only the standard streams (a file manager may outlive us); a
// detached waiter reaps it so no zombie stays behind.
ward::rt::ErrorOr<void> start_detached(std::filesystem::path const& program, std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    std::string argv0 = program.string();
    argv.push_back(argv0.data());
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ward::rt::ChildDescriptors descriptors;
    pid_t pid = 0;
    if (int failed = ::posix_spawn(&pid, program.c_str(), descriptors.actions(), nullptr, argv.data(), environ); failed != 0)
        return std::unexpected(ward::rt::Error { fmt::format("could not start {}: {}", program.string(), ward::rt::errno_text(failed)), "posix_spawn", failed });
    try {
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (std::system_error const&) {
        // No waiter thread: the child is reaped by whoever reaps stray children, or stays a zombie until we exit.
    }
    return {};
}

bool session_bus_offered()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // NB: without an address GIO would try to autolaunch a bus; a file manager needs a running session anyway.
    return address && *address;
}

// org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the file selected.
bool show_items_over_dbus(std::filesystem::path const& file)
{
    if (!session_bus_offered())
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        g_object_unref(bus);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, &error);
    bool shown = reply != nullptr;
    if (reply)
        g_variant_unref(reply);
    if (error) {
        ward::rt::log::debug(log_target, "file manager did not take ShowItems; opening the folder instead", { { "error", error->message } });
        g_clear_error(&error);
    }
    g_free(uri);
    g_object_unref(bus);
    return shown;
}

class DesktopFileManager final : public FileManager {
public:
    ward::rt::ErrorOr<void> open_folder(std::filesystem::path const& folder) override
    {
        auto opener = system_program_path("xdg-open");
        if (!opener)
            return std::unexpected(ward::rt::Error::with_message("xdg-open is not installed, so Hostwarden cannot open a file manager"));
        return start_detached(*opener, { folder.string() });
    }

    ward::rt::ErrorOr<void> show_item(std::filesystem::path const& file) override
    {
        if (show_items_over_dbus(file))
            return {};
        return open_folder(file.parent_path());
    }
};

} // namespace

std::shared_ptr<FileManager> desktop_file_manager() { return std::make_shared<DesktopFileManager>(); }

} // namespace hostwarden::folders

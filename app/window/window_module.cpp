// The module's entry points: the only symbols it exports (the rest is built with hidden visibility).

#include "window_parts.h"
#include <gtk/gtk.h>

namespace hostwarden::window {

namespace {

class GtkWindowModule final : public shell::WindowModule {
public:
    explicit GtkWindowModule(shell::WindowModuleHost host)
        : m_host(std::move(host))
    {
    }
    bool open_display() override { return gtk_init_check(nullptr, nullptr); }
    std::unique_ptr<shell::MainLoop> make_main_loop() override { return make_gtk_main_loop(); }
    void run_main_loop(shell::MainLoop& loop) override { run_gtk_main_loop(loop, m_host); }
    std::unique_ptr<shell::MainWindow> create_window(shell::DesktopWindowConfig config) override
    {
        return make_desktop_window(std::move(config), m_host);
    }
    bool show_message(error::MessageDialogRequest const& request) override { return run_message_box(request); }

private:
    shell::WindowModuleHost m_host;
};

} // namespace

} // namespace hostwarden::window

extern "C" __attribute__((visibility("default"))) char const* hostwarden_window_module_stamp()
{
    static std::string const stamp = hostwarden::shell::window_module_stamp();
    return stamp.c_str();
}

// The instance lives as long as the process: the module is never unloaded, since GTK cannot be.
extern "C" __attribute__((visibility("default"))) hostwarden::shell::WindowModule* hostwarden_window_module_open(
    hostwarden::shell::WindowModuleHost const* host)
{
    static hostwarden::window::GtkWindowModule module { *host };
    return &module;
}

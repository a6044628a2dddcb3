#include "window_parts.h"
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <thread>

namespace hostwarden::window {

namespace {

class GtkMainLoop final : public shell::MainLoop {
public:
    GtkMainLoop()
        : m_thread(std::this_thread::get_id())
    {
    }
    void post(std::function<void()> function) override
    {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(function)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_thread; }
    void quit() override
    {
        post([] {
            if (gtk_main_level() > 0)
                gtk_main_quit();
        });
    }

private:
    std::thread::id m_thread;
};

struct SignalSource {
    shell::MainLoop* loop;
    shell::WindowModuleHost const* host;
    char const* name;
};

// The first of these signals is the session's end: the loop quits and its exit hook flushes the servers; later
// ones are logged and ignored by the host, so a second SIGTERM cannot cut the flush short.
gboolean end_session_on_signal(gpointer data)
{
    auto const* source = static_cast<SignalSource const*>(data);
    if (source->host->on_end_signal && source->host->on_end_signal(source->name))
        source->loop->quit();
    return G_SOURCE_CONTINUE;
}

} // namespace

std::unique_ptr<shell::MainLoop> make_gtk_main_loop() { return std::make_unique<GtkMainLoop>(); }

void run_gtk_main_loop(shell::MainLoop& loop, shell::WindowModuleHost const& host)
{
    SignalSource interrupt { &loop, &host, "SIGINT" };
    SignalSource terminate { &loop, &host, "SIGTERM" };
    SignalSource hangup { &loop, &host, "SIGHUP" };
    auto a = g_unix_signal_add(SIGINT, end_session_on_signal, &interrupt);
    auto b = g_unix_signal_add(SIGTERM, end_session_on_signal, &terminate);
    auto c = g_unix_signal_add(SIGHUP, end_session_on_signal, &hangup);
    gtk_main();
    g_source_remove(a);
    g_source_remove(b);
    g_source_remove(c);
}

} // namespace hostwarden::window

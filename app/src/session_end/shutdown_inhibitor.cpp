/*
 * Holds a logind delay lock on shutdown and runs a callback when logind announces that one is
 * coming. A private thread with its own GLib context connects to the bus, subscribes, takes the
 * lock and then dispatches signals until the object is destroyed. The lock is an open descriptor,
 * guarded by a mutex because held and release may be called from other threads; closing it lets
 * the shutdown go on. Without a system bus the object still exists, but holds nothing and never
 * calls back.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <hostwarden/session_end/shutdown_inhibitor.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <ward/rt/log.h>

namespace hostwarden::session_end {

namespace {

constexpr std::string_view log_target = "hostwarden_lib::session_end";
constexpr char const* login1_name = "org.freedesktop.login1";
constexpr char const* login1_path = "/org/freedesktop/login1";
constexpr char const* login1_manager = "org.freedesktop.login1.Manager";

// Takes ownership of the error and frees it, so the caller must not use it afterwards; null gives
// a fallback text.
std::string take_message(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

class LogindInhibitor final : public ShutdownInhibitor {
public:
    explicit LogindInhibitor(std::function<void()> on_prepare)
        : m_on_prepare(std::move(on_prepare))
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
    {
        // The bus, the lock and the subscription are made on the thread that runs the context, so every GDBus
        // callback runs there.
        std::promise<void> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ready] {
            // GDBus delivers signals to the context that was the thread's default at subscription,
            // so this must come before connect.
            g_main_context_push_thread_default(m_context);
            connect();
            ready.set_value();
            g_main_loop_run(m_loop);
            if (m_connection && m_subscription != 0)
                g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
            g_main_context_pop_thread_default(m_context);
        });
        // After this wait connect has finished, so held already tells whether the lock was
        // obtained.
        started.wait();
    }

    ~LogindInhibitor() override
    {
        g_main_loop_quit(m_loop);
        // The thread still uses the connection to unsubscribe after its loop ends, so it is joined
        // before anything is released.
        m_thread.join();
        release();
        if (m_connection)
            g_object_unref(m_connection);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool held() const override
    {
        std::lock_guard lock { m_mutex };
        return m_fd >= 0;
    }

    void release() override
    {
        int fd;
        {
            // Swapping the descriptor for -1 under the mutex leaves a second or concurrent call
            // nothing to close; close itself runs unlocked.
            std::lock_guard lock { m_mutex };
            fd = m_fd;
            m_fd = -1;
        }
        if (fd >= 0 && ::close(fd) != 0)
            ward::rt::log::warn(log_target, "could not release the logind shutdown inhibitor", { { "error", std::string { std::strerror(errno) } } });
    }

private:
    void connect()
    {
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!m_connection) {
            // No system bus (a container, a minimal server): nothing to hold, nothing to hear.
            ward::rt::log::info(log_target, "no system bus; the session end is known from signals only", { { "error", take_message(error) } });
            return;
        }
        // NB: GDBus ends the process when a bus connection of g_bus_get closes, unless told otherwise.
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        // Subscribing before asking for the lock means an announcement made in between is queued
        // until the loop runs. If the lock is then refused, the subscription stays and the
        // callback still fires.
        m_subscription = g_dbus_connection_signal_subscribe(m_connection, login1_name, login1_manager, "PrepareForShutdown", login1_path,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindInhibitor::on_signal, this, nullptr);
        GUnixFDList* fds = nullptr;
        std::string const why { block_reason_text };
        auto* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            m_connection, login1_name, login1_path, login1_manager, "Inhibit",
            g_variant_new("(ssss)", "shutdown", "Hostwarden", why.c_str(), "delay"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &fds, nullptr, &error);
        if (!reply) {
            ward::rt::log::warn(log_target, "could not take the logind shutdown inhibitor", { { "error", take_message(error) } });
            return;
        }
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        // The reply's handle is an index into the list, not a descriptor. g_unix_fd_list_get
        // returns a duplicate, which outlives the list released below.
        int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
        if (fds)
            g_object_unref(fds);
        if (fd < 0) {
            ward::rt::log::warn(log_target, "could not take the logind shutdown inhibitor", { { "error", take_message(error) } });
            return;
        }
        std::lock_guard lock { m_mutex };
        m_fd = fd;
    }

    // A false argument, or parameters of another type, do nothing. The callback runs on the
    // context's thread, so it must not destroy this object: the destructor would join its own
    // thread.
    static void on_signal(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* parameters, gpointer self)
    {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            g_variant_get(parameters, "(b)", &starting);
        if (starting)
            static_cast<LogindInhibitor*>(self)->m_on_prepare();
    }

    std::function<void()> m_on_prepare;
    GMainContext* m_context;
    GMainLoop* m_loop;
    GDBusConnection* m_connection { nullptr };
    guint m_subscription { 0 };
    mutable std::mutex m_mutex;
    int m_fd { -1 };
    std::thread m_thread;
};

} // namespace

std::unique_ptr<ShutdownInhibitor> ShutdownInhibitor::start(std::function<void()> on_prepare_for_shutdown)
{
    return std::make_unique<LogindInhibitor>(std::move(on_prepare_for_shutdown));
}

} // namespace hostwarden::session_end

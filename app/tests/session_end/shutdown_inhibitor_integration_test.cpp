// The logind delay inhibitor against a fake org.freedesktop.login1 on a private dbus-daemon.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <hostwarden/session_end/shutdown_inhibitor.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/testing/eventually.h>

namespace shutdown_inhibitor_tests {
namespace {

using namespace std::chrono_literals;

/// A message bus of the test's own: `dbus-daemon --session` on a private address.
class PrivateBus {
public:
    // Forks the daemon with its standard output on a pipe, then reads the address it prints there.
    // When the program cannot be run, the child exits with 127, the read sees the end of the pipe
    // and `address` stays empty.
    PrivateBus()
    {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buffer[512] {};
        std::size_t used = 0;
        // One read may bring only part of the line, so the loop goes on until a newline, the end
        // of the pipe or 511 bytes. The end can be seen only because the parent has closed its own
        // copy of the write end.
        while (used < sizeof buffer - 1) {
            auto got = ::read(out[0], buffer + used, sizeof buffer - 1 - used);
            if (got <= 0)
                break;
            used += static_cast<std::size_t>(got);
            if (std::string_view { buffer, used }.find('\n') != std::string_view::npos)
                break;
        }
        ::close(out[0]);
        address.assign(buffer, used);
        if (auto end = address.find('\n'); end != std::string::npos)
            address.resize(end);
    }
    ~PrivateBus()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string address;

private:
    pid_t m_pid { -1 };
};

// GDBus checks incoming calls against this description: an Inhibit without exactly four strings is
// answered with an error and never reaches on_call.
constexpr char const* login1_xml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
</node>)";

/// logind as far as the inhibitor uses it: Inhibit hands out one end of a pipe and keeps the other, so the test
/// sees the lock's release as the pipe's end.
class FakeLogind {
public:
    // The GLib loop gets a thread of its own, and the constructor returns only once the bus name
    // has been asked for, so an inhibitor started afterwards finds the service.
    explicit FakeLogind(std::string const& address)
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, address, &ready] {
            auto* context = g_main_context_new();
            // Must come before the object is registered: GDBus dispatches an object's calls in the
            // context that was the thread's default at registration, which is the one this loop
            // runs.
            g_main_context_push_thread_default(context);
            m_loop = g_main_loop_new(context, FALSE);
            GError* error = nullptr;
            m_connection = g_dbus_connection_new_for_address_sync(
                address.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (m_connection) {
                auto* info = g_dbus_node_info_new_for_xml(login1_xml, nullptr);
                static GDBusInterfaceVTable const vtable { &FakeLogind::on_call, nullptr, nullptr, {} };
                // Registered before the name is requested, so a caller that finds the name finds
                // the object too. `this` comes back as on_call's last parameter.
                g_dbus_connection_register_object(m_connection, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(info);
                auto* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (reply)
                    g_variant_unref(reply);
            }
            // Set after a failed connection as well, or the constructor would wait for ever;
            // connected() tells the two outcomes apart.
            ready.set_value();
            g_main_loop_run(m_loop);
            if (m_connection)
                g_object_unref(m_connection);
            g_main_loop_unref(m_loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        started.wait();
    }
    ~FakeLogind()
    {
        g_main_loop_quit(m_loop);
        // Joined before m_kept is closed, because on_call writes that field on the thread.
        m_thread.join();
        if (m_kept >= 0)
            ::close(m_kept);
    }

    void prepare_for_shutdown(bool starting)
    {
        g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                      g_variant_new("(b)", starting), nullptr);
        // Emitting only queues the message; the flush waits until it has been written to the bus.
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }
    /// Whether the inhibitor's end of the pipe is closed everywhere, within the budget.
    bool released_within(std::chrono::milliseconds budget) const
    {
        // A pipe whose write ends are all closed wakes poll with a hang-up, though only POLLIN was
        // asked for. A budget of 0 just looks and returns at once.
        pollfd watched { m_kept, POLLIN, 0 };
        if (::poll(&watched, 1, static_cast<int>(budget.count())) <= 0)
            return false;
        char byte;
        return ::read(m_kept, &byte, 1) == 0;
    }
    // The what, who, why and mode of the latest Inhibit call, in that order.
    std::vector<std::string> arguments;
    bool connected() const { return m_connection != nullptr; }

private:
    static void on_call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeLogind*>(data);
        if (std::string_view { method } != "Inhibit")
            return;
        gchar const *what, *who, *why, *mode;
        // `&s` lends pointers into `parameters`, so the strings are copied into `arguments` before
        // the call returns.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        self->arguments = { what, who, why, mode };
        int ends[2];
        (void)!::pipe2(ends, O_CLOEXEC);
        self->m_kept = ends[0];
        auto* fds = g_unix_fd_list_new_from_array(&ends[1], 1); // Takes the write end.
        // The 0 is an index into the descriptor list, not a descriptor.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        // The reply holds its own reference to the list until it is sent. Once the list is gone
        // this side has no write end left, so the inhibitor's copy alone keeps the pipe open.
        g_object_unref(fds);
    }

    std::thread m_thread;
    GMainLoop* m_loop { nullptr };
    GDBusConnection* m_connection { nullptr };
    int m_kept { -1 };
};

TEST(ShutdownInhibitor, holds_a_delay_lock_hears_prepare_for_shutdown_and_releases_the_lock)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakeLogind logind { bus.address };
    ASSERT_TRUE(logind.connected());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

    std::promise<void> heard;
    auto prepared = heard.get_future();
    // The bus address is in the environment before this, since GIO looks there when it opens the
    // system bus. The callback may run only once: a second set_value on the promise would throw.
    auto inhibitor = hostwarden::session_end::ShutdownInhibitor::start([&heard] { heard.set_value(); });
    ASSERT_TRUE(inhibitor->held());
    EXPECT_EQ(logind.arguments, (std::vector<std::string> { "shutdown", "Hostwarden", "Hostwarden is saving your Palworld servers.", "delay" }));
    EXPECT_FALSE(logind.released_within(0ms));

    logind.prepare_for_shutdown(true);
    EXPECT_EQ(prepared.wait_for(ward::testing::eventually_budget), std::future_status::ready);

    inhibitor->release();
    EXPECT_FALSE(inhibitor->held());
    EXPECT_TRUE(logind.released_within(ward::testing::eventually_budget));
    inhibitor->release(); // A second release does nothing.
}

} // namespace
} // namespace shutdown_inhibitor_tests

/*
 * Puts the bridge's page into a GTK window with a WebKit view and runs the main loop that window
 * lives in. init_desktop has to succeed before a window is made, and run_gtk_main_loop then blocks
 * until the loop is quit. A close request goes through request_close and a Unix signal through the
 * session monitor, and both end in the loop's quit(), which posts the actual stop to the loop
 * itself. Navigation is judged in on_decide_policy: the bridge's own origin stays in the view,
 * while web and mail links go to the system's default program.
 */
#include "shell/desktop.h"
#include "shell/link_launcher.h"
#include <atomic>
#include <fmt/format.h>
#include <csignal>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <hostwarden/session_end/session_monitor.h>
#include <gtk/gtk.h>
#include <thread>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>
#include <ward/rt/log.h>
#include "shell/log_target.h"

namespace hostwarden::shell {

namespace {

// Construct it on the thread that will run GTK: the constructor records the calling thread, and
// on_main_thread compares against that record.
class GtkMainLoop final : public MainLoop {
public:
    GtkMainLoop()
        : m_thread(std::this_thread::get_id())
    {
    }
    void post(std::function<void()> function) override
    {
        // g_idle_add_full may be called from any thread, which makes post the way onto the GTK
        // thread. The function is moved to the heap because it runs after post has returned. GLib
        // calls the last lambda when the source goes away, so the copy is freed whether or not it
        // ever ran.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Removing the source makes the function run once; continuing would call it again
                // on every turn of the loop.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(function)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_thread; }
    void quit() override
    {
        // gtk_main_quit has to run on the loop's own thread, so quit may be called from elsewhere
        // and returns before the loop has ended. The level is 0 when no gtk_main is running, and
        // then there is nothing to quit.
        post([] {
            if (gtk_main_level() > 0)
                gtk_main_quit();
        });
    }

private:
    std::thread::id m_thread;
};

// What one signal handler needs, passed as its user data. GLib keeps only the pointer, so the
// object has to outlive the signal source.
struct SignalSource {
    MainLoop* loop;
    char const* name;
};

// The first of these signals is the session's end: the loop quits and its exit hook flushes the servers; later
// ones are logged and ignored, so a second SIGTERM cannot cut the flush short.
gboolean end_session_on_signal(gpointer data)
{
    // g_unix_signal_add calls this from the main loop as an ordinary callback, not inside the
    // signal handler, so it may lock, allocate and log.
    auto const* source = static_cast<SignalSource const*>(data);
    if (session_end::session_monitor().begin_session_end(source->name))
        source->loop->quit();
    // The source stays installed so that GLib keeps catching the signal; without it a second one
    // could fall back to the default action and end the process.
    return G_SOURCE_CONTINUE;
}

// The methods call GTK directly, so they belong on the GTK thread; work from other threads gets
// there through MainLoop::post. The constructor builds, loads and shows the window in one go.
class DesktopWindow final : public MainWindow {
public:
    explicit DesktopWindow(DesktopWindowConfig config)
        : m_config(std::move(config))
    {
        auto const& settings = m_config.window;
        m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(m_window, settings.title.c_str());
        gtk_window_set_default_size(m_window, settings.width, settings.height);
        GdkGeometry hints {};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(m_window, settings.decorations);
        gtk_window_set_resizable(m_window, settings.resizable);
        gtk_window_set_role(m_window, settings.label.c_str());

        // g_bytes_new copies the pixels, and the pixbuf and the window each take their own
        // reference, so both can be released below. The data is 8-bit RGBA, four bytes a pixel,
        // which gives the row length of window_icon_size * 4.
        auto* bytes = g_bytes_new(m_config.icon.data(), m_config.icon.size());
        auto* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context::window_icon_size, context::window_icon_size,
                                               context::window_icon_size * 4);
        gtk_window_set_icon(m_window, icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);

        // The window's colour shows until the page paints.
        auto const& bg = settings.background;
        // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so only alpha is divided: an
        // alpha of 51 becomes 0.2.
        auto css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", bg.red, bg.green, bg.blue, bg.alpha / 255.0);
        auto* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);

        auto data = (m_config.web_data / "data").string();
        auto cache = (m_config.web_data / "cache").string();
        auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        auto* web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        auto* scripts = webkit_user_content_manager_new();
        add_session_script(scripts);
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", scripts, nullptr));
        g_object_unref(scripts);
        g_object_unref(web_context);
        // The view paints its own background over the window's, so it gets the same colour;
        // GdkRGBA wants all four channels from 0 to 1.
        GdkRGBA colour { bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0 };
        webkit_web_view_set_background_color(m_view, &colour);
        auto* web_settings = webkit_web_view_get_settings(m_view);
        webkit_settings_set_enable_javascript(web_settings, TRUE);
        webkit_settings_set_enable_developer_extras(web_settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);

        // The handlers are connected before the load below, so the first navigation passes
        // on_decide_policy too. m_config.url therefore has to lie within m_config.origin, or the
        // window's own page would be ignored.
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
        g_signal_connect(m_view, "button-press-event", G_CALLBACK(&DesktopWindow::on_button_press), this);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), this);

        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        webkit_web_view_load_uri(m_view, m_config.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
    }

    ~DesktopWindow() override
    {
        // GTK holds the reference to a toplevel window, so it has to be destroyed explicitly; the
        // view is its child and goes with it.
        if (m_window)
            gtk_widget_destroy(GTK_WIDGET(m_window));
    }

    void restore() override { gtk_window_deiconify(m_window); }
    void show() override { gtk_widget_show(GTK_WIDGET(m_window)); }

    ward::rt::ErrorOr<void> focus() override
    {
        auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk_window)
            return std::unexpected(ward::rt::Error::with_message("The window is not realised."));
        // NB: window managers refuse to raise a window for a request without a recent timestamp; the X server's
        // own time counts as one.
        guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        // The check at run time is needed besides the one at build time, since a GTK with X11
        // support may be running on another backend, where this call does not apply.
        if (GDK_IS_X11_WINDOW(gdk_window))
            stamp = gdk_x11_get_server_time(gdk_window);
#endif
        gtk_window_present_with_time(m_window, stamp);
        return {};
    }

    void minimize() override { gtk_window_iconify(m_window); }
    void toggle_maximize() override
    {
        if (gtk_window_is_maximized(m_window))
            gtk_window_unmaximize(m_window);
        else
            gtk_window_maximize(m_window);
    }
    bool is_maximized() const override { return gtk_window_is_maximized(m_window); }
    // The handler decides: true quits the loop, false keeps the window open. With no handler set,
    // a close request quits at once.
    void request_close() override
    {
        if (!m_config.on_event || m_config.on_event(WindowEvent::CloseRequested))
            m_config.loop->quit();
    }
    void start_dragging() override
    {
        // GTK numbers buttons from 1, so 0 means that no press has been seen yet. The window
        // manager needs the button, root position and time of a real press to take over the drag,
        // and on_button_press records them.
        if (m_press_button == 0)
            return;
        gtk_window_begin_move_drag(m_window, static_cast<gint>(m_press_button), m_press_x, m_press_y, m_press_time);
    }

    nlohmann::json open_dialog(OpenDialogOptions const& options) override
    {
        auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        auto* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, m_window, action, "_Open", "_Cancel");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        // For a folder dialog the path is the folder to open in; for a file dialog it is the file
        // to preselect.
        if (options.default_path && !options.default_path->empty()) {
            if (options.directory)
                gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
            else
                gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
        }
        if (options.filters.is_array()) {
            for (auto const& entry : options.filters) {
                if (!entry.is_object())
                    continue;
                // Malformed filter entries are skipped rather than failing the dialog. An
                // extension "png" becomes the pattern "*.png". The chooser takes over the new
                // filter's floating reference, so nothing is released here.
                auto* filter = gtk_file_filter_new();
                if (auto name = entry.find("name"); name != entry.end() && name->is_string())
                    gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
                if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
                    for (auto const& extension : *extensions)
                        if (extension.is_string())
                            gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        // Null is the answer for a cancelled dialog. An accepted one gives an array of paths when
        // multiple is set, even for a single file, and otherwise one string.
        nlohmann::json result = nullptr;
        // This call blocks until the dialog closes but keeps the main loop turning, so posted
        // functions and window events can run in the middle of this method.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            auto* files = gtk_file_chooser_get_filenames(chooser);
            nlohmann::json paths = nlohmann::json::array();
            // The caller owns both the list and its strings: each path is copied into the JSON
            // array before its string is freed, and the nodes are freed after the loop.
            for (auto* item = files; item; item = item->next) {
                paths.push_back(static_cast<char const*>(item->data));
                g_free(item->data);
            }
            g_slist_free(files);
            if (options.multiple)
                result = paths;
            else if (!paths.empty())
                result = paths.front();
        }
        g_object_unref(dialog);
        return result;
    }

private:
    // The page finds its session where a browser tab keeps the one it traded its launch key for: no key travels
    // through the window's address. Only a document of the bridge's own origin receives it. The desktop mark
    // tells the page that native dialogs exist here (a browser tab has none).
    void add_session_script(WebKitUserContentManager* scripts) const
    {
        // dump() writes each value as a quoted and escaped JavaScript string, so a quote or
        // backslash in it cannot end the literal early. The script runs at document start, so the
        // page's own scripts already find both entries.
        auto source = fmt::format("if (location.origin === {}) {{ sessionStorage.setItem('hostwarden.token', {}); "
                                  "sessionStorage.setItem('hostwarden.desktop', '1'); }}",
                                  nlohmann::json(m_config.origin).dump(), nlohmann::json(m_config.token).dump());
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                              nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<DesktopWindow*>(self)->request_close();
        return TRUE; // The loop's end destroys the window.
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        auto* self = static_cast<DesktopWindow*>(data);
        // A double click also delivers a GDK_2BUTTON_PRESS event; only plain presses are recorded.
        if (event->type == GDK_BUTTON_PRESS) {
            self->m_press_button = event->button;
            self->m_press_x = static_cast<gint>(event->x_root);
            self->m_press_y = static_cast<gint>(event->y_root);
            self->m_press_time = event->time;
        }
        // FALSE lets the event go on to the web view, which would otherwise never see a click.
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto* self = static_cast<DesktopWindow*>(data);
        // Returning FALSE leaves the decision to WebKit's default handling. Response decisions
        // take this way out, and they must, because the cast below holds only for navigation
        // decisions.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto const& origin = self->m_config.origin;
        // The character after the origin has to be a slash, because a bare prefix is not enough:
        // an origin ending in port 4100 is also a prefix of an address with port 41001, where the
        // next character is "1".
        bool own = uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
        if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // Never leave the page in the window: other origins go to the system browser, and everything else (a
        // dropped file's file:// navigation, a new window) is dropped.
        webkit_policy_decision_ignore(decision);
        // A new window for the bridge's own origin is dropped without being launched, since the
        // page in a browser tab would lack this window's session. A failed launch is logged and
        // the page stays as it is.
        if (!own && is_external_link(uri))
            if (auto opened = launch_with_default_program(std::string { uri }); !opened)
                ward::rt::log::warn(log_target, "could not open a link in the system browser", { { "error", opened.error().message } });
        return TRUE;
    }

    DesktopWindowConfig m_config;
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    // The latest button press, in root window coordinates, kept for start_dragging.
    guint m_press_button { 0 };
    gint m_press_x { 0 }, m_press_y { 0 };
    guint32 m_press_time { 0 };
};

} // namespace

bool is_external_link(std::string_view uri)
{
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

ward::rt::ErrorOr<void> launch_with_default_program(std::string const& uri)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return {};
    // The fallback text covers a failure that comes without a message.
    std::string reason = error && error->message ? error->message : "no program is registered for such links";
    g_clear_error(&error);
    // The sentence below adds its own full stop, so "Not supported..." is cut to "Not supported"
    // first.
    while (reason.ends_with('.'))
        reason.pop_back();
    return std::unexpected(ward::rt::Error::with_message(fmt::format("Could not start a program to open {}: {}.", uri, reason)));
}

// Unlike gtk_init, the check variant returns false when no display can be opened instead of ending
// the process.
bool init_desktop() { return gtk_init_check(nullptr, nullptr); }

std::unique_ptr<MainLoop> make_gtk_main_loop() { return std::make_unique<GtkMainLoop>(); }

// Blocks until the loop is quit. The three sources live on this stack frame, so their handlers are
// removed before it returns; one left installed would point at dead memory.
void run_gtk_main_loop(MainLoop& loop)
{
    SignalSource interrupt { &loop, "SIGINT" };
    SignalSource terminate { &loop, "SIGTERM" };
    SignalSource hangup { &loop, "SIGHUP" };
    auto a = g_unix_signal_add(SIGINT, end_session_on_signal, &interrupt);
    auto b = g_unix_signal_add(SIGTERM, end_session_on_signal, &terminate);
    auto c = g_unix_signal_add(SIGHUP, end_session_on_signal, &hangup);
    gtk_main();
    g_source_remove(a);
    g_source_remove(b);
    g_source_remove(c);
}

std::unique_ptr<MainWindow> create_desktop_window(DesktopWindowConfig config) { return std::make_unique<DesktopWindow>(std::move(config)); }

} // namespace hostwarden::shell

/*
 * Implements the main window as a GTK toplevel that holds one WebKit view showing the page at the
 * configured address. The constructor builds everything in order: window, icon, background, web
 * storage, session script, signal handlers, and only then the page load. Afterwards GTK calls the
 * static handlers, which find the object through their data pointer: a close goes to the event
 * callback and the loop, a mouse press is remembered for dragging, and a navigation is let
 * through, handed to the host or dropped. These calls belong on the thread that runs GTK.
 */
#include "window_parts.h"
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace hostwarden::window {

namespace {

// The signal handlers keep a raw pointer to this object, so it must stay at one address while the
// window lives.
class DesktopWindow final : public shell::MainWindow {
public:
    DesktopWindow(shell::DesktopWindowConfig config, shell::WindowModuleHost const& host)
        : m_config(std::move(config))
        , m_host(host)
    {
        // Reads from m_config because the config parameter has already been moved from.
        auto const& settings = m_config.window;
        m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(m_window, settings.title.c_str());
        gtk_window_set_default_size(m_window, settings.width, settings.height);
        // GDK reads just the fields named by the flag, so the minimum size applies and the zeroed
        // rest is ignored.
        GdkGeometry hints {};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(m_window, settings.decorations);
        gtk_window_set_resizable(m_window, settings.resizable);
        gtk_window_set_role(m_window, settings.label.c_str());

        // The icon is raw RGBA with 8 bits a channel, so a row takes four bytes a pixel and the
        // data must hold size * size * 4 bytes. The pixbuf and the window take references of their
        // own, which is why both can be released right after use.
        auto* bytes = g_bytes_new(m_config.icon.data(), m_config.icon.size());
        auto* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context::window_icon_size, context::window_icon_size,
                                               context::window_icon_size * 4);
        gtk_window_set_icon(m_window, icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);

        // The window's colour shows until the page paints.
        auto const& bg = settings.background;
        // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 255 becomes 1. The
        // GdkRGBA further down wants all four from 0 to 1.
        auto css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", bg.red, bg.green, bg.blue, bg.alpha / 255.0);
        auto* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        // A provider added to one style context does not reach child widgets, so the web view is
        // given the same colour separately below.
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);

        // Named strings, so that the pointers passed to the manager stay valid during the call.
        auto data = (m_config.web_data / "data").string();
        auto cache = (m_config.web_data / "cache").string();
        auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        auto* web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        auto* scripts = webkit_user_content_manager_new();
        // The script has to be registered before the page load starts, or the first document would
        // run without its session.
        add_session_script(scripts);
        // The context and the script manager can be set only while the view is being constructed,
        // hence g_object_new with properties. The view holds its own references to both.
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", scripts, nullptr));
        g_object_unref(scripts);
        g_object_unref(web_context);
        GdkRGBA colour { bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0 };
        webkit_web_view_set_background_color(m_view, &colour);
        auto* web_settings = webkit_web_view_get_settings(m_view);
        webkit_settings_set_enable_javascript(web_settings, TRUE);
        webkit_settings_set_enable_developer_extras(web_settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);

        // Connected before the load below, so the first navigation already passes through
        // on_decide_policy.
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
        g_signal_connect(m_view, "button-press-event", G_CALLBACK(&DesktopWindow::on_button_press), this);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), this);

        // The container takes ownership of the view, so m_view is never released by itself and
        // goes when the window is destroyed.
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        webkit_web_view_load_uri(m_view, m_config.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
    }

    ~DesktopWindow() override
    {
        if (m_window)
            gtk_widget_destroy(GTK_WIDGET(m_window));
    }

    void restore() override { gtk_window_deiconify(m_window); }
    void show() override { gtk_widget_show(GTK_WIDGET(m_window)); }

    // Brings the window to the front with keyboard focus. It fails with an error, and does
    // nothing, while the widget has no GDK window behind it.
    ward::rt::ErrorOr<void> focus() override
    {
        auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk_window)
            return std::unexpected(ward::rt::Error::with_message("The window is not realised."));
        // NB: window managers refuse to raise a window for a request without a recent timestamp; the X server's
        // own time counts as one.
        guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        // Support for X11 at build time does not mean the session uses it. Under another backend
        // such as Wayland the stamp stays GDK_CURRENT_TIME.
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
    // Shared by the page's own close button and the window manager's. Without a callback the loop
    // ends at once; with one, returning false keeps the window open. The window itself is not
    // destroyed here.
    void request_close() override
    {
        if (!m_config.on_event || m_config.on_event(shell::WindowEvent::CloseRequested))
            m_config.loop->quit();
    }
    // Hands the move over to the window manager, which needs the button, screen position and time
    // of the press that began it. These come from on_button_press; before any press the button is
    // 0 and the call does nothing.
    void start_dragging() override
    {
        if (m_press_button == 0)
            return;
        gtk_window_begin_move_drag(m_window, static_cast<gint>(m_press_button), m_press_x, m_press_y, m_press_time);
    }

    // Runs the native file dialog and returns once the user has answered, with GTK events still
    // handled meanwhile. The result is null when cancelled, an array of paths when several may be
    // chosen, and otherwise a single path string.
    nlohmann::json open_dialog(shell::OpenDialogOptions const& options) override
    {
        auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        auto* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, m_window, action, "_Open", "_Cancel");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        // A folder dialog opens inside the default path, while a file dialog opens its parent
        // folder with the file selected.
        if (options.default_path && !options.default_path->empty()) {
            if (options.directory)
                gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
            else
                gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
        }
        // Entries of the wrong shape are skipped instead of failing the dialog. An entry with the
        // extensions png and jpg gives the patterns *.png and *.jpg. The chooser takes ownership
        // of each filter.
        if (options.filters.is_array()) {
            for (auto const& entry : options.filters) {
                if (!entry.is_object())
                    continue;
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
        nlohmann::json result = nullptr;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            auto* files = gtk_file_chooser_get_filenames(chooser);
            nlohmann::json paths = nlohmann::json::array();
            // GTK hands over both the list and its strings. Each path is copied into the JSON
            // array before it is freed, and the list nodes are freed after the loop.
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
        // A native chooser is not owned by its parent window, so this reference must be dropped
        // here.
        g_object_unref(dialog);
        return result;
    }

private:
    // The page finds its session where a browser tab keeps the one it traded its launch key for: no key travels
    // through the window's address. Only a document of the bridge's own origin receives it. The desktop mark
    // tells the page that native dialogs exist here (a browser tab has none).
    void add_session_script(WebKitUserContentManager* scripts) const
    {
        // Dumping through JSON yields quoted and escaped script literals, so a quote in the value
        // cannot end the string early: a"b becomes "a\"b". The doubled braces are how fmt writes a
        // single one.
        auto source = fmt::format("if (location.origin === {}) {{ sessionStorage.setItem('hostwarden.token', {}); "
                                  "sessionStorage.setItem('hostwarden.desktop', '1'); }}",
                                  nlohmann::json(m_config.origin).dump(), nlohmann::json(m_config.token).dump());
        // Injected at document start, so the values are stored before the page's own scripts look
        // for them, and in the top frame alone.
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                              nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
    }

    // Returning TRUE stops GTK's default handler, which would destroy the window even when the
    // callback has refused the close.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<DesktopWindow*>(self)->request_close();
        return TRUE; // The loop's end destroys the window.
    }

    // Returns FALSE so that the view still gets the click. A double click also sends a
    // GDK_2BUTTON_PRESS event, which is passed over, as the plain presses have already been
    // recorded. Positions are relative to the screen, as the move call requires.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        auto* self = static_cast<DesktopWindow*>(data);
        if (event->type == GDK_BUTTON_PRESS) {
            self->m_press_button = event->button;
            self->m_press_x = static_cast<gint>(event->x_root);
            self->m_press_y = static_cast<gint>(event->y_root);
            self->m_press_time = event->time;
        }
        return FALSE;
    }

    // FALSE leaves the choice to WebKit, which goes ahead with the navigation. TRUE says that it
    // has been settled here.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto* self = static_cast<DesktopWindow*>(data);
        // Response decisions are of another class, so they must leave before the cast below.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto const& origin = self->m_config.origin;
        // A bare prefix test would let an origin ending in :80 match one ending in :8080. The
        // character after the prefix must be a slash; there it is an 8, so the address counts as
        // foreign. The size check keeps that index in range.
        bool own = uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
        if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        // Never leave the page in the window: other origins go to the host, which sends web and mail links to the
        // system browser and drops the rest; a dropped file's file:// navigation or a new window of the own origin
        // is dropped here.
        webkit_policy_decision_ignore(decision);
        if (!own && self->m_host.on_foreign_link)
            self->m_host.on_foreign_link(std::string { uri });
        return TRUE;
    }

    shell::DesktopWindowConfig m_config;
    // Held by reference, so the host must outlive the window.
    shell::WindowModuleHost const& m_host;
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    // The latest mouse press, written by on_button_press and read by start_dragging. A button of 0
    // means there has been none yet.
    guint m_press_button { 0 };
    gint m_press_x { 0 }, m_press_y { 0 };
    guint32 m_press_time { 0 };
};

} // namespace

// The returned window is already on screen with its page loading, and GTK must have been
// initialised before. Destroying the pointer closes the window.
std::unique_ptr<shell::MainWindow> make_desktop_window(shell::DesktopWindowConfig config, shell::WindowModuleHost const& host)
{
    return std::make_unique<DesktopWindow>(std::move(config), host);
}

} // namespace hostwarden::window

/*
 * Builds the specs of the shell's own commands, which run() hands to a dispatcher. The window
 * handlers hold the address of the caller's window pointer, not the window, and read it on each
 * call: the list can be built before the window exists, and once the pointer is null the same
 * handlers take their headless path. That pointer variable must therefore outlive the list. The
 * event handlers share ownership of the hub and name the page by its client id. A handler answers
 * with a JSON value, or with an error text that fails the call.
 */
#include "shell/plugin_commands.h"

namespace hostwarden::shell {

using commands::Invocation;
using commands::Outcome;

namespace {

// Wraps `action` as a command without arguments. The action is called with null when there is no
// window, so it decides itself what headless means. What it returns is converted to JSON (nullptr
// becomes null, a bool a boolean), and `result` has to name that same type.
template<typename F>
commands::CommandSpec window_command(std::string_view name, std::string_view result, MainWindow* const* window, F action)
{
    return commands::in_place_command(
        name, "A window command of the shell.",
        [window, action](Invocation&) -> Outcome {
            if (!*window)
                return nlohmann::json(action(nullptr));
            return nlohmann::json(action(*window));
        },
        {}, result, true);
}

// Takes the options either directly or under an "options" key: {"options":{"multiple":true}} and
// {"multiple":true} both set `multiple`. Input of another shape, such as {"options":5}, gives the
// defaults.
OpenDialogOptions dialog_options(nlohmann::json const& args)
{
    OpenDialogOptions options;
    auto const* object = &args;
    if (args.is_object())
        if (auto it = args.find("options"); it != args.end() && it->is_object())
            object = &*it;
    if (!object->is_object())
        return options;
    // A value of the wrong type counts as absent, so "true" or 1 reads as false. The type test
    // comes first because get<bool>() throws on other types.
    auto flag = [&](char const* key) {
        auto it = object->find(key);
        return it != object->end() && it->is_boolean() && it->get<bool>();
    };
    // An absent key or a non-string gives nullopt, which stays distinct from an empty string the
    // page sent.
    auto text = [&](char const* key) -> std::optional<std::string> {
        auto it = object->find(key);
        if (it == object->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    options.directory = flag("directory");
    options.multiple = flag("multiple");
    options.default_path = text("defaultPath");
    options.title = text("title");
    // The filters are handed on as the page sent them; their shape is not examined here.
    if (auto it = object->find("filters"); it != object->end())
        options.filters = *it;
    return options;
}

} // namespace

std::vector<commands::CommandSpec> plugin_commands(MainWindow* const* window, std::shared_ptr<EventHub> hub,
                                                   std::function<void()> close_without_window, LinkLauncher launch_link)
{
    std::vector<commands::CommandSpec> list;
    list.push_back(commands::in_place_command(
        "plugin:dialog|open", "The native open dialog.",
        [window](Invocation& call) -> Outcome {
            if (!*window)
                return nlohmann::json(nullptr); // Headless: no selection.
            // The argument is put back under "options", where dialog_options looks first. A call
            // without it passes an empty object and so gets the default dialog.
            auto raw = call.value("options");
            nlohmann::json args = raw ? nlohmann::json { { "options", **raw } } : nlohmann::json::object();
            return (*window)->open_dialog(dialog_options(args));
        },
        { { "options", "Record<string, unknown>" } }, "string | string[] | null", true));
    list.push_back(commands::in_place_command(
        link_open_command, "Opens a web or mail link in the system browser or mail program.",
        [window, launch_link = std::move(launch_link)](Invocation& call) -> Outcome {
            auto url = call.text("url");
            if (!url)
                return std::unexpected(url.error());
            // A browser tab opens links itself; a headless program must not start programs on its host for it.
            if (!*window)
                return std::unexpected(std::string { "Links open in the browser itself when Hostwarden runs without a window." });
            // Tested before the launch, because the launcher starts a program on this machine with
            // an address the page supplied.
            if (!is_external_link(*url))
                return std::unexpected(std::string { "Only web and mail links open outside Hostwarden." });
            if (auto opened = launch_link(*url); !opened)
                return std::unexpected(opened.error().message);
            return nlohmann::json(nullptr);
        },
        { { "url", "string" } }, "null", true));
    list.push_back(commands::in_place_command(
        "plugin:event|listen", "Listens to a window event.",
        [hub](Invocation& call) -> Outcome {
            auto event = call.text("event");
            if (!event)
                return std::unexpected(event.error());
            // Client 0 stands for a call without a window. It is refused like a client the hub
            // does not know, since neither has a connection on which events could arrive.
            auto client = call.window() ? call.window()->client_id() : 0;
            if (!client || !hub->has_client(client))
                return std::unexpected(std::string { "The page has no event connection to listen on." });
            // The page keeps this number and sends it back as `eventId` to stop listening.
            return nlohmann::json(hub->listen(client, std::move(event).value()));
        },
        { { "event", "string" } }, "number", true));
    list.push_back(commands::in_place_command(
        "plugin:event|unlisten", "Stops listening to a window event.",
        [hub](Invocation& call) -> Outcome {
            auto id = call.u32("eventId");
            if (!id)
                return std::unexpected(id.error());
            // Unlike listen, a call without a window is not refused here: it reaches the hub as
            // client 0, and the page gets null whatever the hub finds.
            auto client = call.window() ? call.window()->client_id() : 0;
            hub->unlisten(client, *id);
            return nlohmann::json(nullptr);
        },
        { { "event", "string" }, { "eventId", "number" } }, "null", true));
    // The null answer does not tell whether the close went ahead. In a headless run, run() passes
    // a function that asks the window-event hook first and quits the loop unless the hook
    // declines.
    list.push_back(window_command("plugin:window|close", "null", window, [close_without_window](MainWindow* w) {
        if (w)
            w->request_close();
        else if (close_without_window)
            close_without_window();
        return nullptr;
    }));
    // Shared by the two command names below, so both behave alike.
    auto toggle = [](MainWindow* w) {
        if (w)
            w->toggle_maximize();
        return nullptr;
    };
    list.push_back(window_command("plugin:window|internal_toggle_maximize", "null", window, toggle));
    list.push_back(window_command("plugin:window|toggle_maximize", "null", window, toggle));
    // Without a window the test stops at `w` and answers false, so the page still gets the boolean
    // the spec declares.
    list.push_back(window_command("plugin:window|is_maximized", "boolean", window, [](MainWindow* w) { return w && w->is_maximized(); }));
    list.push_back(window_command("plugin:window|minimize", "null", window, [](MainWindow* w) {
        if (w)
            w->minimize();
        return nullptr;
    }));
    list.push_back(window_command("plugin:window|start_dragging", "null", window, [](MainWindow* w) {
        if (w)
            w->start_dragging();
        return nullptr;
    }));
    return list;
}

} // namespace hostwarden::shell

#include "shell/bridge_server.h"
#include "shell/access.h"
#include "shell/data_folder_failure.h"
#include "shell/event_hub.h"
#include "shell/headless.h"
#include "shell/link_launcher.h"
#include "shell/open_file_limit.h"
#include "shell/plugin_commands.h"
#include "shell/private_folder.h"
#include "shell/single_instance.h"
#include "shell/window_module_loader.h"
#include <hostwarden/updater/previous_process.h>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/context/app_context.h>
#include <hostwarden/context/grants.h>
#include <hostwarden/shell/message_dialogs.h>
#include <hostwarden/session_end/session_monitor.h>
#include <hostwarden/shell/shell.h>
#include <iostream>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>

namespace hostwarden::shell {

namespace {

constexpr std::string_view app_log_target = "hostwarden_lib";
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// Shutdown budgets: command tasks, the bridge's graceful phase and its whole, the listener, the runtime's queue.
constexpr std::chrono::milliseconds commands_budget { 5000 };
constexpr std::chrono::milliseconds bridge_grace { 1000 };
constexpr std::chrono::milliseconds bridge_budget { 2000 };
constexpr std::chrono::milliseconds listener_budget { 1000 };
constexpr std::chrono::milliseconds runtime_budget { 5000 };

struct ContextJob {
    ward::rt::ErrorOr<context::AppContext> result { std::unexpected(ward::rt::Error::with_message("not built")) };
};

void* build_context(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = context::build_app_context(context::embedded_assets());
    } catch (std::exception const& error) {
        job->result = std::unexpected(ward::rt::Error::with_message(error.what()));
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack, whatever the main thread's stack is.
context::AppContext build_context_on_own_thread()
{
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "hostwarden: unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::abort();
    }
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "hostwarden: the generated context failed during its creation: %s\n", job.result.error().message.c_str());
        std::exit(101);
    }
    return std::move(job.result).value();
}

std::uint16_t remembered_port(std::filesystem::path const& file)
{
    auto text = read_own_file(file);
    if (!text)
        return 0;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    (void)end;
    return ec == std::errc {} && value > 1024 && value < 65536 ? static_cast<std::uint16_t>(value) : 0;
}

void print_url(std::string const& url)
{
    std::cout << "Hostwarden is running without a window. Open this address in a browser on this machine:\n" << url << std::endl;
}

// A second start prints, where it was run, the address the running one answered (it runs without a window).
void print_handed_over_url(std::string const& url)
{
    std::cout << "Hostwarden is already running without a window. Open this new address in a browser on this machine:\n"
              << url << std::endl;
}

// Tasks past their budget are abandoned to the runtime's own budget: worth a line, not worth waiting longer.
void report_left_running(std::string_view scope, bool idle)
{
    if (!idle)
        ward::rt::log::warn(app_log_target, "tasks were still running when their shutdown budget was spent", { { "scope", scope } });
}

bool display_present()
{
    auto const* x11 = std::getenv("DISPLAY");
    auto const* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The window module, loaded only now that a window is to open, with GTK on the display; null when no window can
// open, and then the reason is printed and logged: the program runs headless, as without a display.
WindowModule* open_window_module()
{
    WindowModuleHost host;
    host.on_end_signal = [](char const* name) { return session_end::session_monitor().begin_session_end(name); };
    host.on_foreign_link = open_foreign_link;
    auto module = load_window_module(window_module_beside_program(), host);
    if (!module) {
        std::fprintf(stderr, "hostwarden: opening the window failed, so Hostwarden runs without one: %s\n", module.error().message.c_str());
        ward::rt::log::warn(app_log_target, "the window module could not be loaded; running without a window",
                            { { "error", module.error().message } });
        return nullptr;
    }
    return (*module)->open_display() ? *module : nullptr;
}

// A start without a usable data folder ends before anything else runs, and says why: in the start-up failure dialog
// when a window could open (the program would otherwise vanish from a desktop menu), else on standard error.
int end_without_data_folder(LaunchOptions const& options, DataFolderStep step, std::filesystem::path const& data_folder,
                            ward::rt::Error const& error)
{
    WindowModule* const module = options.headless || !display_present() ? nullptr : open_window_module();
    auto loop = module ? module->make_main_loop() : nullptr;
    // The box runs on the main loop, which is this thread's: it is shown right here.
    set_main_loop(loop.get());
    auto dialogs = loop ? desktop_message_dialogs(*loop) : error::headless_message_dialogs();
    report_data_folder_failure(dialogs.get(), step, data_folder, error);
    set_main_loop(nullptr);
    return 1;
}

} // namespace

LaunchOptions parse_launch_options(int argc, char** argv)
{
    LaunchOptions options;
    for (int i = 0; i < argc; ++i) {
        options.arguments.emplace_back(argv[i]);
        std::string_view const argument { argv[i] };
        if (i == 0)
            continue;
        if (argument == "--headless")
            options.headless = true;
        else if (argument.starts_with('-') && options.unknown_option.empty())
            options.unknown_option = argument;
    }
    return options;
}

int run(LaunchOptions const& options, ShellHooks hooks)
{
    if (sodium_init() < 0) {
        std::fprintf(stderr, "hostwarden: the random source could not be initialised\n");
        return 1;
    }

    // Servers, their pipes and the page's sockets add up; the soft limit a session hands down is often 1024.
    if (auto raised = raise_open_file_limit(); !raised)
        ward::rt::log::warn(app_log_target, "the open-file limit stays as it was", { { "error", raised.error().message } });

    // One resolution gives the data folder and the socket beside it; both exist and are private before use.
    auto location = data_location_from_environment();
    if (!location)
        return end_without_data_folder(options, DataFolderStep::Find, {}, location.error());
    // An option this program does not know (a typo, or --help) never starts it with a meaning it did not ask for.
    // A second launch's arguments have no effect whatever they are, so one that finds a running instance hands over.
    auto const refuse_unknown_option = [&options] {
        std::fprintf(stderr, "hostwarden: unknown option %s\nusage: hostwarden [--headless]\n  --headless  run without a window, serving the page to a browser\n",
                     options.unknown_option.c_str());
        return 2;
    };
    std::error_code no_socket;
    if (!options.unknown_option.empty() && !std::filesystem::exists(location->socket, no_socket))
        return refuse_unknown_option();
    if (auto prepared = prepare_data_folder(*location); !prepared) {
        auto const step = prepared.error().kind == FolderError::Kind::Refused ? DataFolderStep::Refused : DataFolderStep::Prepare;
        return end_without_data_folder(options, step, location->data_folder, prepared.error().error);
    }

    // A build started by an update lets the one that started it finish leaving first.
    if (auto previous = updater::take_updated_from_pid(); previous && !updater::wait_for_previous_process(*previous))
        ward::rt::log::warn(app_log_target, "the build this update replaced had not ended after 30 seconds", { { "pid", std::to_string(*previous) } });

    char cwd[4096] {};
    SecondLaunch launch { options.arguments, ::getcwd(cwd, sizeof cwd) ? cwd : "" };
    auto instance = acquire_instance(location->socket, launch);
    if (!instance) {
        std::fprintf(stderr, "hostwarden: checking for a running instance failed: %s\n", instance.error().message.c_str());
        return 1;
    }
    if (auto const* handed_over = std::get_if<HandedOver>(&*instance)) {
        if (!handed_over->answer.empty())
            print_handed_over_url(handed_over->answer);
        return 0;
    }
    if (!options.unknown_option.empty())
        return refuse_unknown_option();
    auto listener = std::move(std::get<std::unique_ptr<InstanceListener>>(*instance));

    auto const app_context = build_context_on_own_thread();
    WindowModule* const window_module = options.headless || !display_present() ? nullptr : open_window_module();
    bool const headless = window_module == nullptr;

    ward::rt::Runtime runtime { 2 };
    auto state = std::make_shared<commands::StateMap>();
    auto hub = std::make_shared<EventHub>(application_events());
    state->manage<WindowEvents>(hub);
    // Before the setup step starts anything that emits: the typed emit finds the registry here.
    state->manage<TypedEvents>(hub->registry());
    MainWindow* window = nullptr;
    // Headless, the page's Close asks the window-event handler as the desktop window's close button does, and
    // ends the loop when it answers that nothing needs asking.
    MainLoop* close_loop = nullptr;
    std::function<void()> headless_close;
    if (headless)
        headless_close = [&hooks, &close_loop] {
            if ((!hooks.on_window_event || hooks.on_window_event(WindowEvent::CloseRequested)) && close_loop)
                close_loop->quit();
        };
    commands::Dispatcher application { commands::command_list(), runtime.executor(), state };
    commands::Dispatcher shell_commands { plugin_commands(&window, hub, std::move(headless_close)), runtime.executor(), state };

    std::unique_ptr<HeadlessLoop> headless_loop;
    std::unique_ptr<MainLoop> window_loop;
    MainLoop* loop;
    if (headless) {
        headless_loop = HeadlessLoop::create();
        loop = headless_loop.get();
    } else {
        window_loop = window_module->make_main_loop();
        loop = window_loop.get();
    }
    loop->set_exit_gate([&hooks](int code) {
        RunEvent event { RunEvent::Kind::ExitRequested, code, false };
        if (hooks.on_run_event)
            hooks.on_run_event(event);
        return !event.prevent;
    });
    set_main_loop(loop);
    close_loop = loop;

    auto const& web_data = location->web_data;

    BridgeConfig config;
    config.assets = &app_context.assets;
    config.release_policy = app_context.release_policy;
    config.hub = hub;
    // The page's web storage belongs to its origin, port included: the same port as last time keeps the theme.
    config.preferred_port = remembered_port(web_data / "port");
    // One rule routes a name to its dispatcher, for the call and for the bridge's question about its body: the
    // shell's own list holds the "plugin:" commands and the link opener.
    auto dispatcher_for = [&application, &shell_commands](std::string_view name) -> commands::Dispatcher& {
        return name.starts_with("plugin:") || shell_commands.find(name) ? shell_commands : application;
    };
    config.on_call = [loop, dispatcher_for](commands::Call call) {
        auto label = call.window ? call.window->label() : std::string_view {};
        if (auto refusal = context::check_grant(call.command, label, context::ContentKind::Local)) {
            call.respond.fail(*refusal);
            return;
        }
        auto shared = std::make_shared<commands::Call>(std::move(call));
        loop->post([shared, dispatcher_for] {
            std::string name = shared->command;
            if (!dispatcher_for(name).invoke(*shared))
                shared->respond.fail(commands::command_not_found(name));
        });
    };
    // Asked on the runtime's threads: the dispatchers' lists never change once built.
    config.body_use = [dispatcher_for](std::string_view name) { return dispatcher_for(name).body_use(name); };
    config.reads_argument = [dispatcher_for](std::string_view name, std::string_view key) { return dispatcher_for(name).reads_argument(name, key); };
    auto server = BridgeServer::start(runtime.context(), std::move(config));
    if (!server) {
        std::fprintf(stderr, "hostwarden: building the application failed: %s\n", server.error().message.c_str());
        return 1;
    }
    auto& access = (*server)->rules();
    (void)ward::rt::write_file_atomically(web_data / "port", std::to_string((*server)->port()), { .mode = 0600 });

    std::unique_ptr<MainWindow> desktop_window;
    listener->serve(runtime.context(), [loop, &window, headless, &access](SecondLaunch) -> std::string {
        // The hand-over's arguments and folder have no effect: without a window, the second start gets a fresh
        // one-time address to print where it was run (the last one may have been used); else the running window
        // comes to the front.
        if (headless) {
            ward::rt::log::info(app_log_target, "a second start was given a fresh one-time address");
            return access.mint_launch_url();
        }
        loop->post([&window] {
            if (!window)
                return;
            window->restore();
            window->show();
            if (auto focused = window->focus(); !focused)
                ward::rt::log::warn(app_log_target, "could not focus the existing window for a second launch", { { "error", focused.error().message } });
        });
        return {};
    });

    if (!headless) {
        auto const* main_config = app_context.window(context::main_window_label);
        DesktopWindowConfig window_config;
        window_config.window = *main_config;
        window_config.icon = app_context.window_icon;
        window_config.origin = access.origin();
        window_config.url = window_config.origin + "/";
        window_config.token = access.issue_token();
        window_config.web_data = web_data;
        window_config.on_event = hooks.on_window_event ? hooks.on_window_event : [](WindowEvent) { return true; };
        window_config.loop = loop;
        desktop_window = window_module->create_window(std::move(window_config));
        window = desktop_window.get();
    }

    // The setup step runs once, on the main thread, after the window exists and before any event is handled.
    int status = 0;
    SetupContext setup { *state, *loop, hub, runtime, headless, location->data_folder };
    auto const setup_failed = [&status](ward::rt::Error const& error) {
        std::fprintf(stderr, "hostwarden: setup failed: %s\n", error.message.c_str());
        status = 1;
    };
    if (hooks.setup)
        if (auto done = hooks.setup(setup); !done)
            setup_failed(done.error());
    bool finished = !hooks.finish_setup;
    auto const finish_setup = [&] {
        finished = true;
        auto done = hooks.finish_setup(setup);
        if (!done)
            setup_failed(done.error());
        return done.has_value();
    };
    if (status == 0) {
        if (headless) {
            // The first task, posted before the address is printed: a call sent the moment the address appears is
            // posted behind it, as is every hand-over, so none is handled before the setup ends.
            if (!finished)
                loop->post([&finish_setup, loop] {
                    if (!finish_setup())
                        loop->quit();
                });
            print_url(access.mint_launch_url());
            headless_loop->run();
            // A signal taken before that task ended the loop without it; what it waits for ends before shutdown.
            if (!finished)
                finish_setup();
        } else if (finished || finish_setup())
            window_module->run_main_loop(*loop);
    }

    // The hook's last word while everything still runs: a session end flushes the servers here.
    if (status == 0 && hooks.on_run_event) {
        RunEvent event { RunEvent::Kind::LoopExiting, 0, false };
        hooks.on_run_event(event);
    }
    // Shutdown, in the order ShellHooks describes. (1) No new calls and no hand-overs.
    (*server)->refuse_calls();
    listener->stop();
    // (2) The application stops what it started, while the runtime and the page's connections still run.
    if (status == 0 && hooks.shutdown) {
        ShutdownContext shutdown { *state, hub, runtime, headless };
        hooks.shutdown(shutdown);
    }
    // (3) The task scopes: command tasks first, so their answers can still travel over the open connections.
    report_left_running("commands", application.stop(commands_budget));
    report_left_running("shell commands", shell_commands.stop(commands_budget));
    report_left_running("bridge", (*server)->shut_down(bridge_grace, bridge_budget));
    report_left_running("single instance", listener->shut_down(listener_budget));
    // (4) The runtime: what is queued finishes, then the blocking pool drains.
    // NB: the server and the listener hold I/O objects of the runtime's io_context; they go before it does.
    runtime.stop(runtime_budget);
    server->reset();
    listener.reset();
    // (5) The window.
    window = nullptr;
    desktop_window.reset();
    set_main_loop(nullptr);
    return status;
}

} // namespace hostwarden::shell

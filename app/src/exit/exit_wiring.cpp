/*
 * Puts the ways out of the app into the shared state and adapts shell events to them.
 * register_exit_paths must run first: it stores the coordinator, the handle and the shutdown
 * inhibitor that the two event handlers and the session-end code look up later. Until then the
 * handlers find no handle and fall back to harmless defaults.
 */
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/exit/exit_wiring.h>
#include <hostwarden/exit/session_end.h>
#include <hostwarden/session_end/session_monitor.h>
#include <hostwarden/session_end/shutdown_inhibitor.h>
#include <hostwarden/shell/main_loop.h>

namespace hostwarden::exit {

namespace {

// The slot is read anew on each event, so a handler can be built before the state map is put
// there; an empty slot gives null.
std::shared_ptr<AppHandle const> handle_in(std::shared_ptr<commands::StateMap*> const& state)
{
    return *state ? (*state)->get<AppHandle>() : nullptr;
}

} // namespace

std::shared_ptr<AppHandle const> register_exit_paths(commands::StateMap& state, boost::asio::any_io_executor executor, ExitPolicy policy)
{
    state.manage(std::make_shared<ExitCoordinator>());
    auto handle = make_app_handle(state, executor, [](int code) { shell::request_app_exit(code); }, policy);
    state.manage(handle);
    // A false answer from begin_session_end leaves the loop running; otherwise quitting it moves
    // the app on to its way out.
    std::shared_ptr<session_end::ShutdownInhibitor> inhibitor = session_end::ShutdownInhibitor::start([] {
        if (!session_end::session_monitor().begin_session_end("PrepareForShutdown"))
            return;
        if (auto* loop = shell::main_loop())
            loop->quit();
    });
    state.manage(inhibitor);
    return handle;
}

shell::WindowEventHandler window_event_handler(std::shared_ptr<commands::StateMap*> state)
{
    return [state](shell::WindowEvent event) {
        if (event != shell::WindowEvent::CloseRequested)
            return true;
        auto app = handle_in(state);
        // With no handle yet, a close request gets the same answer as the events this handler
        // ignores.
        return app ? ask_window_to_exit(app) : true;
    };
}

std::function<void(shell::RunEvent&)> run_event_handler(std::shared_ptr<commands::StateMap*> state)
{
    return [state](shell::RunEvent& event) { handle_run_event(handle_in(state), event, session_end::session_monitor()); };
}

} // namespace hostwarden::exit

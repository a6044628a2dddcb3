#pragma once
// The application as the ways out reach it: its shared objects, its runtime, the shell's exit request and the
// timings. The setup step registers one in the shell's state; commands and hooks look it up there.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <hostwarden/exit/exit_policy.h>
#include <memory>

namespace hostwarden::commands {
class StateMap;
}
namespace ward::rt {
class TaskScope;
}

namespace hostwarden::exit {

struct OwnershipProbes;

/// Everything a way out needs besides the coordinator and the application state, which it looks up in `state`.
struct AppHandle {
    // Lifetime: the shell's state map outlives the main loop and the runtime, so every task and hook that holds
    // this handle ends before the map goes.
    commands::StateMap const* state { nullptr };
    boost::asio::any_io_executor executor;
    /// The shell's exit request with the code; from any thread. The run-event hook decides whether it goes through.
    std::function<void(int)> request_exit;
    ExitPolicy policy {};
    /// The detached tasks of the ways out (watchdogs, shutdowns): an exception that escapes one is logged.
    std::shared_ptr<ward::rt::TaskScope> tasks;
    /// How the session-end flush proves a server's REST listener is its own.
    std::shared_ptr<OwnershipProbes const> ownership;
};

/// A handle over the state map, the runtime's executor and the exit request, with its own task scope.
std::shared_ptr<AppHandle> make_app_handle(commands::StateMap const& state, boost::asio::any_io_executor executor,
                                           std::function<void(int)> request_exit, ExitPolicy policy = {});

} // namespace hostwarden::exit

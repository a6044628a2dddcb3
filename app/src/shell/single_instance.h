#pragma once
// One running Hostwarden per user: the first start listens on a Unix socket beside the data folder; a later start
// hands its arguments and working directory over that socket, prints what the running one answers (a headless one
// answers a fresh one-time address) and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>
#include <ward/rt/error.h>

namespace boost::asio {
class io_context;
}

namespace hostwarden::shell {

/// What a second start hands over.
struct SecondLaunch {
    std::vector<std::string> arguments;
    std::string working_directory;
};

/// How long a start waits for the instance lock that another process holds before it gives up.
inline constexpr std::chrono::milliseconds default_lock_timeout { 10'000 };

/// What the running instance answers a second start: a line for it to print where it was run (without a window,
/// the address to open), or nothing.
using HandOverAnswer = std::function<std::string(SecondLaunch)>;

/// This process holds the instance socket. Once serving, it must end before the io_context it serves on.
class InstanceListener {
public:
    ~InstanceListener();
    /// Accepts hand-overs on the io_context; each one is given to the callback (on a runtime thread), whose answer
    /// goes back to the second start.
    void serve(boost::asio::io_context&, HandOverAnswer);
    /// Takes no more hand-overs; never waits.
    void stop();
    /// Stops, cancels the hand-overs still being read and waits up to the budget for them to end; true when none
    /// is left. Blocks the calling thread: the main thread at shutdown, never a runtime worker.
    bool shut_down(std::chrono::milliseconds budget);
    struct State;
    explicit InstanceListener(std::shared_ptr<State>);

private:
    std::shared_ptr<State> m_state;
};

/// Another instance took the hand-over; this process prints its answer (when it gave one) and ends with status 0.
struct HandedOver {
    std::string answer;
};

/// Becomes the instance, or hands the launch over to the running one. The socket's folder must exist
/// (`prepare_data_folder` makes it; `DataLocation::socket` names the socket). Only this user's own socket and lock
/// file ("<socket>.lock") are used, and only a socket served by a process of this user is handed anything; a
/// stale socket of this user is replaced, and anything else in the socket's place is refused and left alone.
ward::rt::ErrorOr<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> acquire_instance(std::filesystem::path const& socket,
    SecondLaunch const& launch, std::chrono::milliseconds lock_timeout = default_lock_timeout);

} // namespace hostwarden::shell

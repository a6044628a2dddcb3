#pragma once
// One running Hostwarden per user: the first start listens on a Unix socket beside the data folder; a later start
// hands its arguments and working directory over that socket and ends.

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

/// The socket of this user's instance: "$XDG_DATA_HOME/com.hostwarden.app.sock" (XDG_DATA_HOME defaulting to
/// ~/.local/share), beside the data folder of the same name.
std::filesystem::path instance_socket_path();

/// This process holds the instance socket. Once serving, it must end before the io_context it serves on.
class InstanceListener {
public:
    ~InstanceListener();
    /// Accepts hand-overs on the io_context; each one is given to the callback (on a runtime thread).
    void serve(boost::asio::io_context&, std::function<void(SecondLaunch)>);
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

/// Another instance took the hand-over; this process ends with status 0.
struct HandedOver { };

/// Becomes the instance, or hands the launch over to the running one.
ward::rt::ErrorOr<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> acquire_instance(std::filesystem::path const& socket,
                                                                                               SecondLaunch const& launch);

} // namespace hostwarden::shell

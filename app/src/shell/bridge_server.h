#pragma once
// The loopback HTTP and WebSocket server between the page and the program: the embedded front end, command calls
// as POST /ipc/<command>, and one WebSocket /ipc/ws for channel messages and window events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <hostwarden/commands/call.h>
#include <hostwarden/context/assets.h>
#include <memory>
#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace boost::asio {
class io_context;
}

namespace hostwarden::shell {

class EventHub;
class AccessRules;

/// Every command's answer is status 200 with this header: "ok" before the result, "failed" before the failure
/// value (a text, or an object with `error` and a `remedy` or `kind`). A refused command is thus no failed resource
/// in the browser's console; only a call the bridge cannot take (no session, shutting down) has another status.
inline constexpr std::string_view outcome_header = "X-Hostwarden-Outcome";
inline constexpr std::string_view outcome_ok = "ok";
inline constexpr std::string_view outcome_failed = "failed";

/// What the server needs from the rest of the shell.
struct BridgeConfig {
    context::AssetTable const* assets { nullptr };
    std::string release_policy;
    /// Takes one call; it is answered through its responder, from any thread.
    std::function<void(commands::Call)> on_call;
    /// What the command of a name makes of the body, asked before the body is read; from any thread. Unset: every
    /// name's body is read.
    std::function<commands::BodyUse(std::string_view)> body_use;
    /// Whether the command of a name reads an argument, from any thread; a key repeated inside an argument it does
    /// not read is ignored. Unset: every argument is read.
    std::function<bool(std::string_view command, std::string_view argument)> reads_argument;
    std::shared_ptr<EventHub> hub;
    /// Port to try first (0: none); when it is taken, any free port.
    std::uint16_t preferred_port { 0 };
    /// Connections that have made no call with a session yet: how many may wait at once (past it, the oldest is
    /// closed) and how long each may take to send a request's header.
    std::size_t pending_limit { 64 };
    std::chrono::milliseconds header_timeout { 10'000 };
    /// A page socket from which nothing (a pong included) arrives for this long is closed. Pings go out at half
    /// of it, and a browser answers them, so a page that is still there keeps its socket however idle it is.
    std::chrono::milliseconds socket_idle_timeout { 300'000 };
};

/// The running server, bound to 127.0.0.1 only. It must end before the io_context it runs on.
class BridgeServer {
public:
    static ward::rt::ErrorOr<std::unique_ptr<BridgeServer>> start(boost::asio::io_context&, BridgeConfig);
    ~BridgeServer();

    std::uint16_t port() const;
    /// The launch's credentials: keys for printed addresses, the window's token.
    AccessRules& rules() const;
    /// Shutdown's first step: stops accepting connections and answers every call that arrives from now on with 503
    /// "Hostwarden is shutting down." without passing it on. Open connections stay, so the answers of calls in
    /// flight and events still reach the page.
    void refuse_calls();
    /// Ends every connection in two phases: total cancellation first (an idle connection closes, a call still
    /// waiting for its answer is answered 503, a response being written is finished), then, after `grace`,
    /// terminal cancellation of whatever still runs. Waits up to `budget` in all; true when nothing is left.
    /// Blocks the calling thread: the main thread at shutdown, never a runtime worker.
    bool shut_down(std::chrono::milliseconds grace, std::chrono::milliseconds budget);
    /// The accept loop and the connections still running.
    std::size_t connections() const;
    /// Refuses calls and cancels every connection without waiting (the destructor's step).
    void stop();

    struct State;

private:
    explicit BridgeServer(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

} // namespace hostwarden::shell

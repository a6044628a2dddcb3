#pragma once
// Who may talk to the bridge. Browsers scope cookies and HTTP authentication by host, not by port, so every other
// server on 127.0.0.1 would receive them; the credentials here never travel by themselves:
// - the launch URL carries a one-time key in its fragment ("/#key=…"), which no request line or Referer holds;
// - the page trades it once (POST /ipc/session, key in a header) for a session token, which it keeps in
//   sessionStorage (per origin, so per port) and sends as a header on every call, and as a WebSocket subprotocol;
// - every request must name the exact loopback Host (DNS rebinding) and, where the client sends one, the exact
//   Origin; a repeated Host, Origin, Cookie or credential header is malformed.
// The embedded assets stay public: they hold no secret. The rules are pure, so the table of cases needs no socket.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::shell {

inline constexpr std::string_view token_header = "X-Hostwarden-Token";
inline constexpr std::string_view key_header = "X-Hostwarden-Key";
inline constexpr std::string_view session_path = "/ipc/session";
/// The subprotocol the shell selects; the page offers it with "hostwarden.token.<token>" beside it.
inline constexpr std::string_view socket_protocol = "hostwarden";
inline constexpr std::string_view socket_token_prefix = "hostwarden.token.";

/// Every value of each header the rules look at, in the order the client sent them.
struct AccessRequest {
    std::string_view path; // The target without its query.
    std::vector<std::string_view> host;
    std::vector<std::string_view> origin;
    std::vector<std::string_view> cookie;
    std::vector<std::string_view> token; // X-Hostwarden-Token, or the token subprotocol of a WebSocket upgrade.
    std::vector<std::string_view> key;   // X-Hostwarden-Key.
};

enum class AccessVerdict {
    Public,          // An embedded asset: no credential needed.
    KeyExchange,     // POST /ipc/session: the key is redeemed next.
    Session,         // A command or the socket, with a live session token.
    Malformed,       // 400: a header the rules look at was repeated.
    Forbidden,       // 403: a foreign Host or Origin.
    Unauthenticated, // 401: a command or the socket without a live session token.
};

/// The rules and credentials of one launch. Thread-safe: connections check on their strands while the main loop
/// mints keys.
class AccessRules {
public:
    explicit AccessRules(std::uint16_t port);

    AccessVerdict check(AccessRequest const&) const;

    /// A fresh one-time key and the URL that carries it: "http://127.0.0.1:<port>/#key=<key>". Keys stay valid
    /// until redeemed; only the newest few are kept.
    std::string mint_launch_url();
    /// Trades a valid key for a new session token; the key is spent either way it matched.
    std::optional<std::string> redeem(std::string_view key);
    /// A session token handed out directly (the desktop window's).
    std::string issue_token();

    std::string origin() const { return m_origin; }
    std::uint16_t port() const { return m_port; }

private:
    bool is_session(std::string_view token) const;

    std::uint16_t m_port;
    std::string m_host;
    std::string m_origin;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_tokens;
};

/// The token of a WebSocket upgrade's Sec-WebSocket-Protocol list, when it also offers `socket_protocol`.
std::optional<std::string_view> token_from_socket_protocols(std::string_view protocols);

/// A fresh secret: 32 random bytes as 64 hex digits.
std::string fresh_secret();

/// Equal texts, compared in constant time for equal lengths.
bool equal_secrets(std::string_view a, std::string_view b);

} // namespace hostwarden::shell

#pragma once
// Who may talk to the bridge: a per-launch secret traded once for a cookie, the exact loopback Host (against DNS
// rebinding) and, where the client sends one, the exact Origin. Pure rules, so the table of cases is testable
// without a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostwarden::shell {

inline constexpr std::string_view session_cookie_name = "hostwarden_session";

/// The parts of a request the access rules look at.
struct AccessRequest {
    std::string_view target;                // "/ipc/app_version", "/?key=…"
    std::string_view host;
    std::optional<std::string_view> origin; // Absent when the client sent no Origin.
    std::string_view cookie;                // The Cookie header, possibly empty.
};

enum class AccessVerdict {
    Allowed,     // A request with the session cookie.
    KeyExchange, // The one-time URL: set the cookie and redirect to "/".
    Forbidden,
};

/// The rules of one launch.
class AccessRules {
public:
    AccessRules(std::uint16_t port, std::string secret);

    AccessVerdict check(AccessRequest const&) const;
    /// The Set-Cookie header value that the key exchange answers.
    std::string session_cookie() const;
    /// "http://127.0.0.1:<port>/?key=<secret>".
    std::string launch_url() const;
    std::string origin() const;
    std::uint16_t port() const { return m_port; }

private:
    bool cookie_matches(std::string_view header) const;
    std::uint16_t m_port;
    std::string m_secret;
    std::string m_host;
    std::string m_origin;
};

/// A fresh secret: 32 random bytes as 64 hex digits.
std::string fresh_secret();

/// Equal texts, compared in constant time for equal lengths.
bool equal_secrets(std::string_view a, std::string_view b);

} // namespace hostwarden::shell

#include "shell/access.h"
#include <fmt/format.h>
#include <sodium.h>
#include <ward/rt/text.h>

namespace hostwarden::shell {

namespace {

// The optional white space around cookie pairs (RFC 9110): spaces and tabs only.
std::string_view trim(std::string_view text)
{
    return ward::rt::trim_ascii_space(text, " \t");
}

// The value of "key" in a target of the exact form "/?key=<value>" (the one-time URL), else nothing.
std::optional<std::string_view> launch_key(std::string_view target)
{
    constexpr std::string_view prefix = "/?key=";
    if (!target.starts_with(prefix))
        return std::nullopt;
    auto value = target.substr(prefix.size());
    if (value.find_first_of("&#") != std::string_view::npos)
        return std::nullopt;
    return value;
}

} // namespace

std::string fresh_secret()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool equal_secrets(std::string_view a, std::string_view b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

AccessRules::AccessRules(std::uint16_t port, std::string secret)
    : m_port(port)
    , m_secret(std::move(secret))
    , m_host(fmt::format("127.0.0.1:{}", port))
    , m_origin(fmt::format("http://127.0.0.1:{}", port))
{
}

std::string AccessRules::origin() const { return m_origin; }

std::string AccessRules::launch_url() const { return fmt::format("{}/?key={}", m_origin, m_secret); }

std::string AccessRules::session_cookie() const
{
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", session_cookie_name, m_secret);
}

bool AccessRules::cookie_matches(std::string_view header) const
{
    bool matched = false;
    while (!header.empty()) {
        auto end = header.find(';');
        auto pair = trim(header.substr(0, end));
        header = end == std::string_view::npos ? std::string_view {} : header.substr(end + 1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || trim(pair.substr(0, equals)) != session_cookie_name)
            continue;
        // Every cookie of our name must match: a second, planted one never wins.
        if (!equal_secrets(trim(pair.substr(equals + 1)), m_secret))
            return false;
        matched = true;
    }
    return matched;
}

AccessVerdict AccessRules::check(AccessRequest const& request) const
{
    if (request.host != m_host)
        return AccessVerdict::Forbidden;
    if (request.origin && *request.origin != m_origin)
        return AccessVerdict::Forbidden;
    if (auto key = launch_key(request.target))
        return equal_secrets(*key, m_secret) ? AccessVerdict::KeyExchange : AccessVerdict::Forbidden;
    return cookie_matches(request.cookie) ? AccessVerdict::Allowed : AccessVerdict::Forbidden;
}

} // namespace hostwarden::shell

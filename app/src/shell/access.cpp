/*
 * Decides which requests may reach the bridge and keeps the credentials they are judged by. A
 * launch URL carries a key, redeem swaps it for a session token, and check looks that token up on
 * later calls; issue_token skips the key. Keys and tokens live in two bounded in-memory lists
 * under one mutex. check only classifies a request: on KeyExchange the caller still has to call
 * redeem.
 */
#include "shell/access.h"
#include <algorithm>
#include <fmt/format.h>
#include <hostwarden/reporter/known_secrets.h>
#include <sodium.h>
#include <ward/rt/text.h>

namespace hostwarden::shell {

namespace {

// Launch keys not yet redeemed (one per printed address) and live sessions (one per page or window); past these,
// the oldest goes, so a flood of launches or trades cannot grow the lists.
constexpr std::size_t kept_keys = 8;
constexpr std::size_t kept_tokens = 32;

// The list runs from oldest to newest, so the excess is cut from the front: with a limit of 8, a
// ninth key drops the first, whose launch URL then stops working.
void keep_newest(std::vector<std::string>& list, std::string value, std::size_t limit)
{
    list.push_back(std::move(value));
    if (list.size() > limit)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

bool repeated(AccessRequest const& request)
{
    return request.host.size() > 1 || request.origin.size() > 1 || request.cookie.size() > 1 || request.token.size() > 1
        || request.key.size() > 1;
}

} // namespace

std::string fresh_secret()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // Two digits per byte plus the terminating NUL that sodium_bin2hex writes, 65 chars in all.
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    // Every key and token is one a crash report must not carry.
    reporter::remember_session_secret(hex);
    return hex;
}

bool equal_secrets(std::string_view a, std::string_view b)
{
    // sodium_memcmp needs equal lengths, and refusing empty texts keeps an empty credential from
    // matching.
    if (a.size() != b.size() || a.empty())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is a view into protocols, which must outlive it. "hostwarden, hostwarden.token.ab12"
// gives "ab12", in either order; without the plain "hostwarden" item the result is nullopt.
std::optional<std::string_view> token_from_socket_protocols(std::string_view protocols)
{
    bool offers_ours = false;
    std::optional<std::string_view> token;
    while (!protocols.empty()) {
        auto end = protocols.find(',');
        auto item = ward::rt::trim_ascii_space(protocols.substr(0, end), " \t");
        protocols = end == std::string_view::npos ? std::string_view {} : protocols.substr(end + 1);
        if (item == socket_protocol)
            offers_ours = true;
        else if (item.starts_with(socket_token_prefix)) {
            if (token)
                return std::nullopt; // Two tokens: neither counts.
            token = item.substr(socket_token_prefix.size());
        }
    }
    return offers_ours ? token : std::nullopt;
}

AccessRules::AccessRules(std::uint16_t port)
    : m_port(port)
    , m_host(fmt::format("127.0.0.1:{}", port))
    , m_origin(fmt::format("http://127.0.0.1:{}", port))
{
}

std::string AccessRules::mint_launch_url()
{
    auto key = fresh_secret();
    auto url = fmt::format("{}/#key={}", m_origin, key);
    std::lock_guard lock { m_mutex };
    keep_newest(m_keys, std::move(key), kept_keys);
    return url;
}

std::optional<std::string> AccessRules::redeem(std::string_view key)
{
    // One lock spans the search and the erase, so two calls with the same key cannot both get a
    // token.
    std::lock_guard lock { m_mutex };
    auto found = std::find_if(m_keys.begin(), m_keys.end(), [&](std::string const& kept) { return equal_secrets(kept, key); });
    if (found == m_keys.end())
        return std::nullopt;
    m_keys.erase(found);
    auto token = fresh_secret();
    keep_newest(m_tokens, token, kept_tokens);
    return token;
}

std::string AccessRules::issue_token()
{
    auto token = fresh_secret();
    std::lock_guard lock { m_mutex };
    keep_newest(m_tokens, token, kept_tokens);
    return token;
}

bool AccessRules::is_session(std::string_view token) const
{
    std::lock_guard lock { m_mutex };
    bool matched = false;
    // Every kept token is compared, so the time taken says nothing about which one (if any) matched.
    for (auto const& kept : m_tokens)
        matched |= equal_secrets(kept, token);
    return matched;
}

AccessVerdict AccessRules::check(AccessRequest const& request) const
{
    // Comes first so that front() below stands for the header's only value.
    if (repeated(request))
        return AccessVerdict::Malformed;
    // The match is exact, port included: on port 8080, "localhost:8080" is refused. A missing Host
    // is refused too, while a missing Origin passes.
    if (request.host.empty() || request.host.front() != m_host)
        return AccessVerdict::Forbidden;
    if (!request.origin.empty() && request.origin.front() != m_origin)
        return AccessVerdict::Forbidden;
    // Tested before the "/ipc/" prefix, which this path shares; otherwise trading a key would
    // already need a token.
    if (request.path == session_path)
        return AccessVerdict::KeyExchange;
    if (request.path.starts_with("/ipc/"))
        return !request.token.empty() && is_session(request.token.front()) ? AccessVerdict::Session : AccessVerdict::Unauthenticated;
    return AccessVerdict::Public;
}

} // namespace hostwarden::shell

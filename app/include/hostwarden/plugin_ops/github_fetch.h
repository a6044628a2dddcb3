#pragma once

// Reading a text from the GitHub API for the plug-in commands (the release list of PalDefender): one GET with the
// release queries' own request settings, the body capped at 4 MiB and decoded as UTF-8.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <ward/rt/http/exchange.h>

namespace hostwarden::plugin_ops {

/// The largest body a GitHub answer may have; one byte more is refused.
inline constexpr std::size_t github_body_limit = 4194304;

/// The HTTP client of the plug-in's release queries. The program's HTTP client is a plain function over a request,
/// so the client is the part of the request that stays the same for every query: headers, time-outs and route.
struct GithubClient {
    /// "Name: value" lines; GitHub refuses requests without a User-Agent.
    std::vector<std::string> headers {};
    /// The budget of the whole exchange, and of the connection alone.
    std::chrono::milliseconds timeout { 30000 };
    std::optional<std::chrono::milliseconds> connect_timeout { std::chrono::milliseconds { 10000 } };
    ward::rt::http::Route route {};
};

/// The application's client: https only, the environment's proxy, "Hostwarden/<version>" as User-Agent and
/// GitHub's JSON media type.
GithubClient github_release_client();

/// GETs `url` and answers the whole body as text (empty for an empty body), or the failure text
/// "<context> failed: ..." (logged once): the request could not be sent or answered, a status outside 200 to 299
/// (the body is not read), a body over `github_body_limit` (refused as soon as it would pass the limit), a body
/// that broke off, or bytes that are not UTF-8. The exchange runs on the blocking pool.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_github_text(GithubClient client, std::string url, std::string context);

} // namespace hostwarden::plugin_ops

#include <hostwarden/plugin_ops/github_fetch.h>

#include <fmt/format.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/version.h>
#include <utility>
#include <ward/rt/http/perform_async.h>
#include <ward/rt/utf8.h>

namespace hostwarden::plugin_ops {

namespace {

namespace http = ward::rt::http;

// The expected length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Why the bytes are not UTF-8, or nothing when they are. A sequence that the end of the body cuts short is told
// apart from one that is wrong in itself.
std::optional<std::string> utf8_error(std::string_view bytes)
{
    auto const valid = ward::rt::utf8::valid_prefix_length(bytes);
    if (valid == bytes.size())
        return std::nullopt;
    auto const rest = bytes.substr(valid);
    auto const expected = sequence_length(static_cast<unsigned char>(rest.front()));
    if (expected > rest.size()) {
        // Every byte present is a continuation byte, so only the end of the body is missing.
        bool continuations = true;
        for (std::size_t i = 1; i < rest.size(); ++i)
            continuations = continuations && (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80;
        if (continuations)
            return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
    }
    return fmt::format("invalid utf-8 sequence from index {}", valid);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

GithubClient github_release_client()
{
    GithubClient client;
    client.headers = {
        fmt::format("User-Agent: Hostwarden/{}", version_text),
        "Accept: application/vnd.github+json",
        "X-GitHub-Api-Version: 2022-11-28",
    };
    client.route.schemes = http::Schemes::Https;
    return client;
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_github_text(GithubClient client, std::string url, std::string context)
{
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.headers = std::move(client.headers);
    request.route = std::move(client.route);
    request.timeout = client.timeout;
    request.connect_timeout = client.connect_timeout;
    // NB: the capped body keeps a chunk only when it fits whole, so with the limit as the cap a body of exactly the
    // limit is kept and one byte more marks it cut; a declared length over the limit stops at the head.
    request.body_cap = github_body_limit;
    request.oversize = http::Oversize::Refuse;
    request.read_body = http::ReadBody::OnlySuccess;

    auto outcome = co_await http::perform_async(std::move(request));
    if (!outcome)
        co_return std::unexpected(error::to_cmd_err_text(context, fmt::format("GitHub request failed: {}", outcome.error().text)));
    auto& response = *outcome;
    if (!is_success(response.status))
        co_return std::unexpected(error::to_cmd_err_text(context, fmt::format("GitHub returned HTTP {}", response.status)));
    if (response.body.truncated())
        co_return std::unexpected(error::to_cmd_err_text(context, fmt::format("GitHub response exceeded {} bytes", github_body_limit)));
    if (response.body_failure)
        co_return std::unexpected(error::to_cmd_err_text(context, response.body_failure->text));

    auto bytes = std::move(response.body).take_bytes();
    std::string text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    if (auto why = utf8_error(text))
        co_return std::unexpected(error::to_cmd_err_text(context, *why));
    co_return text;
}

} // namespace hostwarden::plugin_ops

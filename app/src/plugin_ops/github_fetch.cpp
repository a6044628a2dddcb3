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

// Whether the bytes are the start of one well-formed sequence that the end of the body cut short.
bool is_cut_sequence(std::string_view rest)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    }
    if (length == 0 || rest.size() >= length)
        return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        auto const byte = static_cast<unsigned char>(rest[i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF))
            return false;
    }
    return true;
}

// Why the bytes are not UTF-8, or nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes)
{
    auto const valid = ward::rt::utf8::valid_prefix_length(bytes);
    if (valid == bytes.size())
        return std::nullopt;
    if (is_cut_sequence(bytes.substr(valid)))
        return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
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

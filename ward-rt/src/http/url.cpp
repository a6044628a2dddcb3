/*
 * Splits URLs with libcurl's own parser, decides whether a host literal means this machine, and
 * strips a URL out of message text. check_schemes in the exchange code pairs the first two to
 * allow plain http to loopback only.
 */
#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <ward/rt/http/url.h>
#include <ward/rt/text.h>
#include <ward/rt/http/curl_url.h>

namespace ward::rt::http {

namespace {

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// lacks gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

} // namespace

ErrorOr<ParsedUrl> parse_url(std::string_view text)
{
    ward::rt::http::CurlUrl parsed { curl_url() };
    if (!parsed)
        return std::unexpected(Error::with_message("out of memory"));
    // With no flags set, text without a scheme is an error instead of being guessed at.
    if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(text).c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(Error { curl_url_strerror(rc), "curl_url_set", static_cast<int>(rc) });
    return ParsedUrl {
        url_part(parsed.get(), CURLUPART_URL).value_or(std::string(text)),
        url_part(parsed.get(), CURLUPART_SCHEME).value_or(""),
        url_part(parsed.get(), CURLUPART_HOST).value_or(""),
    };
}

bool is_loopback_host(std::string_view host)
{
    if (equals_ignoring_ascii_case(host, "localhost"))
        return true;
    // An IPv6 host arrives bracketed, as in "[::1]", which inet_pton would reject.
    while (!host.empty() && host.front() == '[')
        host.remove_prefix(1);
    while (!host.empty() && host.back() == ']')
        host.remove_suffix(1);
    std::string const literal { host };
    in_addr v4 {};
    if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::string without_url(std::string text, std::string_view url)
{
    // An empty needle matches everywhere and erases nothing, so the loop below would never end.
    if (url.empty())
        return text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at))
        text.erase(at, url.size());
    return text;
}

} // namespace ward::rt::http

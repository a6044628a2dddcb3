// The webhook URL rule and the redaction of webhook addresses, both on top of libcurl's URL parser.

#include <arpa/inet.h>
#include <cctype>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <ward/api/discord.h>
#include <ward/rt/text.h>
#include <ward/rt/http/curl_url.h>

namespace ward::api {

namespace {

using Url = ward::rt::http::CurlUrl;

std::optional<Url> parse_url(std::string_view text)
{
    Url url { curl_url() };
    if (!url)
        return std::nullopt;
    // NB: the text must be an absolute URL; no scheme is guessed.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return url;
}

// Copies one URL component out and frees curl's string. A component the URL lacks comes back as
// nullopt, which callers use as a test for presence.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

bool is_ip_literal(std::string host)
{
    // libcurl returns an IPv6 host inside brackets, a form inet_pton does not accept, so the
    // bracket alone decides.
    if (host.size() >= 2 && host.front() == '[')
        return true;
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void replace_all(std::string& text, std::string_view what)
{
    if (what.empty())
        return;
    // The search resumes after the inserted marker. Starting at the same place could match inside
    // the marker and never finish.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + webhook_redaction_marker.size()))
        text.replace(at, what.size(), webhook_redaction_marker);
}

// Guards current_settings(), which must only be touched with this held. webhook_settings() returns
// a copy made under the lock, so callers can use it afterwards without locking.
std::mutex settings_mutex;
WebhookSettings& current_settings()
{
    static WebhookSettings settings;
    return settings;
}

} // namespace

WebhookSettings webhook_settings()
{
    std::lock_guard lock(settings_mutex);
    return current_settings();
}

void set_webhook_settings(WebhookSettings settings)
{
    std::lock_guard lock(settings_mutex);
    current_settings() = std::move(settings);
}

// Builds "a", "a or b" or "a, b, or c" from one, two or three hosts; no hosts give an empty
// phrase.
std::string webhook_hosts_phrase()
{
    auto hosts = webhook_settings().hosts;
    std::string phrase;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0)
            phrase += i + 1 == hosts.size() ? (hosts.size() > 2 ? ", or " : " or ") : ", ";
        phrase += hosts[i];
    }
    return phrase;
}

bool is_discord_webhook_url(std::string_view text) { return is_discord_webhook_url(text, webhook_settings().hosts); }

bool is_discord_webhook_url(std::string_view text, std::span<std::string const> hosts)
{
    auto url = parse_url(text);
    if (!url)
        return false;
    auto scheme = part(url->get(), CURLUPART_SCHEME);
    if (!scheme || *scheme != "https")
        return false;
    if (auto user = part(url->get(), CURLUPART_USER); user && !user->empty())
        return false;
    if (part(url->get(), CURLUPART_PASSWORD))
        return false;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so a missing port and
    // an explicit :443 both pass.
    if (part(url->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) != "443")
        return false;
    if (part(url->get(), CURLUPART_FRAGMENT))
        return false;
    auto host = part(url->get(), CURLUPART_HOST);
    if (!host || is_ip_literal(*host))
        return false;
    bool known = false;
    for (auto const& allowed : hosts)
        known = known || rt::equals_ignoring_ascii_case(*host, allowed);
    if (!known)
        return false;
    auto path = part(url->get(), CURLUPART_PATH).value_or("");
    if (!path.starts_with('/'))
        return false;
    // Empty segments are kept, which makes the count strict: "/api/webhooks/1/abc" gives four,
    // while a trailing slash adds an empty fifth and is refused. A query string is not looked at.
    std::vector<std::string_view> segments;
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest = rest.substr(slash + 1);
    }
    return segments.size() == 4 && segments[0] == "api" && segments[1] == "webhooks" && !segments[2].empty() && !segments[3].empty();
}

// Replaces the longest form first: the whole URL, then path and query, then the last path segment.
// Replacing the segment first would break up the longer matches and leave the rest of the path
// readable.
std::string redact_webhook_url(std::string text, std::string_view url)
{
    if (url.empty())
        return text;
    replace_all(text, url);
    if (auto parsed = parse_url(url)) {
        auto path = part(parsed->get(), CURLUPART_PATH).value_or("");
        auto query = part(parsed->get(), CURLUPART_QUERY);
        auto path_and_query = query ? path + "?" + *query : path;
        // A bare "/" is skipped, or every slash in the text would be replaced.
        if (path_and_query.size() > 1)
            replace_all(text, path_and_query);
        auto slash = path.rfind('/');
        auto token = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!token.empty())
            replace_all(text, token);
    }
    return text;
}

// Accepts decimal digits with one optional leading plus, so "+5" gives 5. An empty value, a lone
// "+", inner or outer blanks and the HTTP date form all give nullopt.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string> const& header)
{
    if (!header)
        return std::nullopt;
    std::string_view value = *header;
    for (char c : value)
        if (!(c == '\t' || (c >= ' ' && c <= '~')))
            return std::nullopt;
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a final 5 reaches UINT64_MAX exactly, and a 6 is refused.
        if (seconds > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

} // namespace ward::api

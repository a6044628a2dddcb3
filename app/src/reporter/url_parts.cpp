#include "redaction_passes.h"
#include "redaction_text.h"

#include <utility>

namespace hostwarden::reporter {

namespace {

using namespace redaction_text;

// The end of a host name written without a scheme that starts at `at` ("discord.com", "hooks.example:8443"):
// labels of letters, digits and "-" joined by dots, at least two labels, the last one letters only, then an
// optional port. Zero when none starts here, or when the byte before could belong to a longer name or path.
std::size_t bare_host_end(std::string_view text, std::size_t at)
{
    if (at > 0 && !is_url_terminator(text[at - 1]) && !one_of(text[at - 1], "<>=|*!"))
        return 0;
    std::size_t end = at;
    std::size_t labels = 0;
    bool last_letters_only = false;
    while (true) {
        auto const label = end;
        bool letters_only = true;
        while (end < text.size() && (is_ascii_alnum(text[end]) || text[end] == '-')) {
            letters_only = letters_only && is_ascii_letter(text[end]);
            ++end;
        }
        if (end == label)
            return 0;
        ++labels;
        last_letters_only = letters_only && end - label >= 2;
        if (end + 1 < text.size() && text[end] == '.' && is_ascii_alnum(text[end + 1]))
            ++end;
        else
            break;
    }
    if (labels < 2 || !last_letters_only)
        return 0;
    if (end < text.size() && text[end] == ':') {
        auto port = end + 1;
        while (port < text.size() && text[port] >= '0' && text[port] <= '9')
            ++port;
        if (port > end + 1)
            end = port;
    }
    return end;
}

// How an address is written: as itself, as a JSON string writes it ("https:\/\/host\/path"), or percent-encoded as
// a query value ("https%3A%2F%2Fhost%2Fpath").
enum class UrlForm { Plain, JsonEscaped, PercentEncoded };

struct UrlStart {
    std::size_t scheme_length { 0 };
    UrlForm form { UrlForm::Plain };
};

UrlStart url_start_at(std::string_view text, std::size_t at)
{
    struct Scheme {
        std::string_view text;
        UrlForm form;
    };
    static constexpr Scheme schemes[] { { "https://", UrlForm::Plain }, { "http://", UrlForm::Plain },
                                        { "https:\\/\\/", UrlForm::JsonEscaped }, { "http:\\/\\/", UrlForm::JsonEscaped },
                                        { "https%3a%2f%2f", UrlForm::PercentEncoded }, { "http%3a%2f%2f", UrlForm::PercentEncoded } };
    for (auto const& scheme : schemes)
        if (matches_at(text, at, scheme.text))
            return { scheme.text.size(), scheme.form };
    return {};
}

// Whether the authority of an address in `form` ends at `at`: a path, query or fragment starts, or the address ends.
bool authority_ends_at(std::string_view text, std::size_t at, UrlForm form)
{
    if (is_url_terminator(text[at]) || one_of(text[at], "/?#"))
        return true;
    return form == UrlForm::PercentEncoded && (matches_at(text, at, "%2f") || matches_at(text, at, "%3f") || matches_at(text, at, "%23"));
}

// The end of an address in `form` whose rest starts at `from`: its first URL terminator, where a JSON string's
// escaped slashes do not count as one.
std::size_t url_end_from(std::string_view text, std::size_t from, UrlForm form)
{
    auto end = from;
    while (end < text.size()) {
        if (form == UrlForm::JsonEscaped && text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '/') {
            end += 2;
            continue;
        }
        if (is_url_terminator(text[end]))
            break;
        ++end;
    }
    return end;
}

// The end of credentials written without a scheme, "user:password@host/…", starting at `at`: the whole address up
// to its first URL terminator. Zero when none starts here. An address without a password ("bob@example.com") is
// none.
std::size_t schemeless_credentials_end(std::string_view text, std::size_t at)
{
    if (!is_ascii_alnum(text[at]) || (at > 0 && !is_url_terminator(text[at - 1]) && !one_of(text[at - 1], "<>=|*!")))
        return 0;
    auto end = at;
    auto colon = std::string_view::npos;
    // A password may hold punctuation that ends an address elsewhere: only a blank, a quote or the path ends it.
    while (end < text.size() && text[end] != '\0' && !one_of(text[end], "\t\n\f\r \"'`/@")) {
        if (text[end] == ':' && colon == std::string_view::npos)
            colon = end;
        ++end;
    }
    if (end >= text.size() || text[end] != '@' || colon == std::string_view::npos || colon + 1 == end)
        return 0;
    auto host = end + 1;
    while (host < text.size() && (is_ascii_alnum(text[host]) || one_of(text[host], ".-")))
        ++host;
    if (host == end + 1)
        return 0;
    return url_end_from(text, host, UrlForm::Plain);
}

// A webhook's address that a line break cut in two ("…/webhooks/1/abc" at a line's end and "def…" at the next
// line's start, as a wrapped line or a JSON "\n" leaves it): where the line break ends and where the token's rest
// after it ends; both `end` when the address at `start` is no webhook or runs on.
std::pair<std::size_t, std::size_t> webhook_rest(std::string_view text, std::size_t start, std::size_t end)
{
    auto const address = text.substr(start, end - start);
    if (!contains_ignoring_case(address, "/webhooks/") && !contains_ignoring_case(address, "\\/webhooks\\/")
        && !contains_ignoring_case(address, "%2fwebhooks%2f"))
        return { end, end };
    std::size_t line_break = 0;
    for (std::string_view form : { "\r\n", "\n", "\\r\\n", "\\n" })
        if (line_break == 0 && matches_at(text, end, form))
            line_break = form.size();
    if (line_break == 0)
        return { end, end };
    auto rest = end + line_break;
    while (rest < text.size() && (is_ascii_alnum(text[rest]) || text[rest] == '_' || text[rest] == '-'))
        ++rest;
    return rest == end + line_break ? std::pair { end, end } : std::pair { end + line_break, rest };
}

// Hides the rest of a webhook's token that a line break cut off, and says where the scan goes on.
std::size_t hide_webhook_rest(std::string_view text, std::size_t start, std::size_t end, std::string& out)
{
    auto const [line_end, rest_end] = webhook_rest(text, start, end);
    if (rest_end == end)
        return end;
    out.append(text.substr(end, line_end - end));
    out += "<redacted>";
    return rest_end;
}

} // namespace

std::string replace_url_parts(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const start = url_start_at(text, at);
        if (start.scheme_length == 0) {
            if (auto const end = schemeless_credentials_end(text, at); end > 0) {
                out += "<redacted>";
                at = end;
                continue;
            }
            // An address written without its scheme ("discord.com/api/webhooks/<id>/<token>") hides its path too.
            auto const host_end = is_ascii_alnum(text[at]) ? bare_host_end(text, at) : 0;
            if (host_end == 0 || host_end >= text.size() || text[host_end] != '/') {
                out.push_back(text[at++]);
                continue;
            }
            auto url_end = host_end;
            while (url_end < text.size() && !is_url_terminator(text[url_end]))
                ++url_end;
            out.append(text.substr(at, host_end - at));
            out += "/<redacted>";
            at = hide_webhook_rest(text, at, url_end, out);
            continue;
        }
        auto const authority = at + start.scheme_length;
        auto authority_end = authority;
        while (authority_end < text.size() && !authority_ends_at(text, authority_end, start.form))
            ++authority_end;
        auto const url_end = url_end_from(text, authority_end, start.form);
        auto const authority_text = text.substr(authority, authority_end - authority);
        bool const credentials = authority_text.find('@') != std::string_view::npos
            || (start.form == UrlForm::PercentEncoded && contains_ignoring_case(authority_text, "%40"));
        out.append(text.substr(at, start.scheme_length));
        if (credentials) {
            out += "<redacted>";
        } else {
            out.append(authority_text);
            if (url_end > authority_end) {
                out += start.form == UrlForm::JsonEscaped ? "\\/" : start.form == UrlForm::PercentEncoded ? "%2F" : "/";
                out += "<redacted>";
            }
        }
        at = hide_webhook_rest(text, at, url_end, out);
    }
    return out;
}

} // namespace hostwarden::reporter

#include <algorithm>
#include <array>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

using ward::rt::ascii_lower;

struct WebhookList {
    std::shared_mutex mutex;
    std::vector<std::string> webhooks;
};

WebhookList& webhook_list()
{
    static WebhookList list;
    return list;
}

constexpr bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_hex(char c)
{
    return ward::rt::hex_digit_value(c) >= 0;
}

constexpr bool is_space(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

bool one_of(char c, std::string_view set)
{
    return set.find(c) != std::string_view::npos;
}

// `needle` at `at`, ASCII letter case ignored, every other byte exact.
bool matches_at(std::string_view text, std::size_t at, std::string_view needle)
{
    if (needle.size() > text.size() - at)
        return false;
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (ascii_lower(text[at + i]) != ascii_lower(needle[i]))
            return false;
    return true;
}

struct Candidate {
    std::string_view needle;
    std::string_view label;
    bool needs_boundaries;
    // Also found written as a JSON string or a URL writes it: a secret travels in request bodies and addresses.
    bool encoded;
    char first;
};

// The byte a JSON escape at `at` stands for (a backslash before "/", a quote or a backslash, or "u" and four hex
// digits up to U+007F) and its length; 0 when none.
std::size_t json_escape_at(std::string_view text, std::size_t at, char& value)
{
    if (at + 1 >= text.size() || text[at] != '\\')
        return 0;
    char const next = text[at + 1];
    if (one_of(next, "/\"\\")) {
        value = next;
        return 2;
    }
    if (next != 'u' || at + 5 >= text.size())
        return 0;
    int code = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        auto const digit = ward::rt::hex_digit_value(text[at + i]);
        if (digit < 0)
            return 0;
        code = code * 16 + digit;
    }
    if (code >= 0x80)
        return 0;
    value = static_cast<char>(code);
    return 6;
}

// The length of the text at `at` that spells `needle`, each byte written as itself (ASCII letter case ignored),
// as a percent escape ("%2F"), as a JSON escape (a backslash before "/", or "u" and four hex digits) or, for a
// blank, as "+"; 0 when it does not.
std::size_t encoded_match_length(std::string_view text, std::size_t at, std::string_view needle)
{
    auto cursor = at;
    for (char const wanted : needle) {
        if (cursor >= text.size())
            return 0;
        char const c = text[cursor];
        if (ascii_lower(c) == ascii_lower(wanted)) {
            ++cursor;
            continue;
        }
        if (c == '%' && cursor + 2 < text.size()) {
            auto const high = ward::rt::hex_digit_value(text[cursor + 1]);
            auto const low = ward::rt::hex_digit_value(text[cursor + 2]);
            if (high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(wanted)) {
                cursor += 3;
                continue;
            }
        }
        char escaped = 0;
        if (auto const length = json_escape_at(text, cursor, escaped); length > 0 && escaped == wanted) {
            cursor += length;
            continue;
        }
        if (wanted == ' ' && c == '+') {
            ++cursor;
            continue;
        }
        return 0;
    }
    return cursor - at;
}

// How much of the text at `at` the candidate covers; 0 when it does not match there.
std::size_t candidate_match_length(std::string_view text, std::size_t at, Candidate const& candidate)
{
    if (candidate.encoded)
        return encoded_match_length(text, at, candidate.needle);
    return matches_at(text, at, candidate.needle) ? candidate.needle.size() : 0;
}

std::string replace_known_values(std::string_view text, std::vector<Candidate> candidates)
{
    std::ranges::stable_sort(candidates, [](Candidate const& a, Candidate const& b) { return a.needle.size() > b.needle.size(); });
    // The candidates by their first byte (ASCII letters folded), each bucket still longest first: a position
    // tries only the needles that can start there. An encoded needle may also start with an escape.
    std::array<std::vector<Candidate const*>, 256> by_first;
    for (auto const& candidate : candidates) {
        by_first[static_cast<unsigned char>(candidate.first)].push_back(&candidate);
        if (candidate.encoded)
            for (char const escape : { '%', '\\', '+' })
                if (escape != candidate.first)
                    by_first[static_cast<unsigned char>(escape)].push_back(&candidate);
    }
    for (auto& bucket : by_first)
        std::ranges::stable_sort(bucket, [](Candidate const* a, Candidate const* b) { return a->needle.size() > b->needle.size(); });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        Candidate const* hit = nullptr;
        std::size_t length = 0;
        for (auto const* candidate : by_first[static_cast<unsigned char>(ascii_lower(text[at]))]) {
            length = candidate_match_length(text, at, *candidate);
            if (length == 0)
                continue;
            if (candidate->needs_boundaries) {
                auto const end = at + length;
                if ((at > 0 && is_ascii_alnum(text[at - 1])) || (end < text.size() && is_ascii_alnum(text[end])))
                    continue;
            }
            hit = candidate;
            break;
        }
        if (!hit) {
            out.push_back(text[at++]);
            continue;
        }
        out += hit->label;
        at += length;
    }
    return out;
}

// Words that make a key's value a secret, wherever they stand in the key's name ("db_password", "AuthKey",
// "X-Hostwarden-Token"); ASCII letter case ignored.
constexpr std::string_view secret_key_words[] { "password", "passwd", "pwd", "secret", "token", "api_key", "api-key", "apikey", "auth" };
// A key with this word holds an authentication scheme word followed by the credential: only the credential goes.
constexpr std::string_view credential_key_word = "authorization";

// The characters of a key's name: "spring.datasource.password", "X-Api-Key", "--token".
constexpr bool is_key_char(char c)
{
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
}

bool contains_ignoring_case(std::string_view text, std::string_view word)
{
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (matches_at(text, at, word))
            return true;
    return false;
}

bool is_secret_key(std::string_view key)
{
    return std::ranges::any_of(secret_key_words, [&](std::string_view word) { return contains_ignoring_case(key, word); });
}

std::size_t skip_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// The closing quote of a quoted key or value opened by `quote` ("\"" for a quote escaped inside a JSON string),
// searched from `from`; JSON escapes are honoured where the key was written as a JSON string.
std::size_t closing_quote(std::string_view text, std::size_t from, std::string_view quote, bool json_string)
{
    if (!json_string || quote != "\"")
        return std::min(text.find(quote, from), text.size());
    for (auto at = from; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at;
    }
    return text.size();
}

// The quote that opens a key or value at `at`: a double or single quote, or a double quote escaped inside a
// JSON string (a log line holding JSON text); empty when none.
std::string_view quote_at(std::string_view text, std::size_t at)
{
    if (at < text.size() && (text[at] == '"' || text[at] == '\''))
        return text.substr(at, 1);
    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"')
        return text.substr(at, 2);
    return {};
}

// The quote that closes a quoted key ending at `at`, when the key was opened by one: `"admin_password":`.
std::string_view key_closing_quote(std::string_view text, std::size_t key_start, std::size_t at)
{
    for (std::string_view quote : { std::string_view { "\\\"" }, std::string_view { "\"" }, std::string_view { "'" } })
        if (key_start >= quote.size() && text.substr(key_start - quote.size(), quote.size()) == quote
            && text.substr(at, quote.size()) == quote)
            return quote;
    return {};
}

std::size_t first_of(std::string_view text, std::size_t from, std::string_view set)
{
    auto const found = text.find_first_of(set, from);
    return found == std::string_view::npos ? text.size() : found;
}

// Whether `at` lies inside a double-quoted string opened earlier on its line: an odd number of quotes that no
// backslash escapes stand between the line's start and `at`.
bool inside_double_quotes(std::string_view text, std::size_t at)
{
    auto const line_start = text.find_last_of("\n\r", at == 0 ? 0 : at - 1);
    std::size_t from = line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1;
    bool inside = false;
    for (auto i = from; i < at; ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            inside = !inside;
    }
    return inside;
}

// Where an unquoted value starting at `from` ends. It runs to the end of its value, not to the first blank or
// punctuation, which a password may hold: the end of the structure it sits in when that is known (the next "&" of
// a query string, the next separator of a JSON number or word, the closing quote of the string around it), else
// the end of the line.
std::size_t unquoted_value_end(std::string_view text, std::size_t key_start, std::size_t from, bool json_key)
{
    if (key_start > 0 && (text[key_start - 1] == '?' || text[key_start - 1] == '&'))
        return first_of(text, from, "&# \t\r\n\"'\\");
    if (json_key)
        return first_of(text, from, ",}] \t\r\n\\");
    if (inside_double_quotes(text, key_start)) {
        for (auto at = from; at < text.size(); ++at) {
            if (text[at] == '\\')
                ++at;
            else if (one_of(text[at], "\"\r\n"))
                return at;
        }
        return text.size();
    }
    return first_of(text, from, "\r\n");
}

std::string replace_password_values(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // A key is a whole run of key characters.
        if (!is_key_char(text[at]) || (at > 0 && is_key_char(text[at - 1]))) {
            out.push_back(text[at++]);
            continue;
        }
        auto key_end = at;
        while (key_end < text.size() && is_key_char(text[key_end]))
            ++key_end;
        auto const key = text.substr(at, key_end - at);
        if (!is_secret_key(key)) {
            out.append(key);
            at = key_end;
            continue;
        }
        bool const credential = contains_ignoring_case(key, credential_key_word);
        auto const key_quote = key_closing_quote(text, at, key_end);
        bool const json_key = key_quote == "\"" || key_quote == "\\\"";
        auto cursor = skip_space(text, key_end + key_quote.size());
        // "::" joins names in code ("auth::check"); it separates no value.
        bool const separated = cursor < text.size() && (text[cursor] == '=' || (text[cursor] == ':' && (cursor + 1 == text.size() || text[cursor + 1] != ':')));
        if (!separated) {
            out.append(key);
            at = key_end;
            continue;
        }
        cursor = skip_space(text, cursor + 1);
        std::size_t value_start = cursor;
        std::size_t value_end = cursor;
        if (auto const quote = quote_at(text, cursor); !quote.empty()) {
            value_start = cursor + quote.size();
            value_end = closing_quote(text, value_start, quote, json_key);
        } else {
            value_end = unquoted_value_end(text, at, value_start, json_key);
            if (credential)
                while (value_end > value_start && is_space(text[value_end - 1]))
                    --value_end;
        }
        if (credential) {
            // "Basic …", "Bearer …": the scheme word stays, the credential after it goes.
            auto word_end = value_start;
            while (word_end < value_end && is_ascii_letter(text[word_end]))
                ++word_end;
            auto const credential_start = skip_space(text, word_end);
            if (word_end > value_start && credential_start > word_end && credential_start < value_end)
                value_start = credential_start;
        }
        if (value_end == value_start) {
            auto const resume = std::min(value_start + 1, text.size());
            out.append(text.substr(at, resume - at));
            at = resume;
            continue;
        }
        out.append(text.substr(at, value_start - at));
        out += "<secret>";
        at = value_end;
    }
    return out;
}

// The end of a user segment starting at `from`, and whether it ran to a line end or the end of the text.
std::size_t user_segment_end(std::string_view text, std::size_t from)
{
    std::size_t end = from;
    while (end < text.size()) {
        char const c = text[end];
        if (one_of(c, "\t\n\f\r\"*+,/:;<=>?[\\]|"))
            break;
        if (is_ascii_letter(c) && end + 2 < text.size() && text[end + 1] == ':' && is_separator(text[end + 2]))
            break;
        ++end;
    }
    bool const open_ended = end == text.size() || one_of(text[end], "\t\n\f\r");
    if (open_ended) {
        auto const space = text.substr(from, end - from).find(' ');
        if (space != std::string_view::npos)
            end = from + space;
    }
    return end;
}

// The start of the user segment when a profile path begins at `at`: "X:" then separators, "users", separators;
// or "/home" then slashes. Zero when none begins here.
std::size_t profile_segment_start(std::string_view text, std::size_t at, bool& home)
{
    auto separators = [&](std::size_t from, bool slashes_only) {
        auto end = from;
        while (end < text.size() && (slashes_only ? text[end] == '/' : is_separator(text[end])))
            ++end;
        return end;
    };
    if (is_ascii_letter(text[at]) && at + 1 < text.size() && text[at + 1] == ':') {
        auto const users = separators(at + 2, false);
        if (users == at + 2 || !matches_at(text, users, "users"))
            return 0;
        auto const segment = separators(users + 5, false);
        home = false;
        return segment == users + 5 ? 0 : segment;
    }
    if (text[at] == '/' && matches_at(text, at, "/home")) {
        auto const segment = separators(at + 5, true);
        home = true;
        return segment == at + 5 ? 0 : segment;
    }
    return 0;
}

std::string replace_profile_paths(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool home = false;
        auto const segment = profile_segment_start(text, at, home);
        auto const end = segment ? user_segment_end(text, segment) : 0;
        if (segment == 0 || end == segment) {
            out.push_back(text[at++]);
            continue;
        }
        out += home ? "/home/<redacted-user>" : "C:\\<redacted-user>";
        at = end;
    }
    return out;
}

std::string replace_unc_hosts(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (!(text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\')) {
            out.push_back(text[at++]);
            continue;
        }
        auto end = at + 2;
        while (end < text.size() && !one_of(text[end], "\t\n\f\r \"'()*,/:;<>?[\\]`|"))
            ++end;
        if (end == at + 2) {
            out.push_back(text[at++]);
            continue;
        }
        if (end < text.size() && is_separator(text[end])) {
            out += "\\\\<redacted>\\";
            at = end + 1;
        } else {
            out += "\\\\<redacted>";
            at = end;
        }
    }
    return out;
}

bool is_url_terminator(char c)
{
    return one_of(c, "\t\n\f\r \"'(),;[\\]`{}");
}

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
    while (end < text.size() && !one_of(text[end], "\t\n\f\r \"'`/@")) {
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
            at = url_end;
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
        at = url_end;
    }
    return out;
}

bool uuid_at(std::string_view text, std::size_t at)
{
    if (text.size() - at < 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[at + i] != '-' : !is_hex(text[at + i]))
            return false;
    }
    return (at == 0 || !is_hex(text[at - 1])) && (at + 36 == text.size() || !is_hex(text[at + 36]));
}

std::string replace_uuids(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (uuid_at(text, at)) {
            out += "<uuid>";
            at += 36;
        } else {
            out.push_back(text[at++]);
        }
    }
    return out;
}

// The last path segment of a webhook's address (Discord's token), without query or fragment; empty when the
// address has no path or the segment is too short to hide safely.
std::string_view webhook_token(std::string_view webhook)
{
    auto const scheme = webhook.find("://");
    if (scheme == std::string_view::npos)
        return {};
    auto path = webhook.substr(scheme + 3);
    path = path.substr(0, path.find_first_of("?#"));
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto const slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    auto const token = path.substr(slash + 1);
    return token.size() >= min_secret_length ? token : std::string_view {};
}

} // namespace

void push_redaction_value(std::vector<RedactionValue>& values, std::string_view value, std::string_view label)
{
    auto const trimmed = ward::rt::trim_ascii_space(value);
    if (trimmed.size() >= 2)
        values.push_back({ std::string { trimmed }, std::string { label } });
}

std::optional<std::vector<std::string>> try_configured_webhooks()
{
    auto& list = webhook_list();
    std::shared_lock lock { list.mutex, std::try_to_lock };
    if (!lock.owns_lock())
        return std::nullopt;
    return list.webhooks;
}

void replace_configured_webhooks(std::vector<std::string> webhooks)
{
    auto& list = webhook_list();
    std::unique_lock lock { list.mutex };
    list.webhooks = std::move(webhooks);
}

std::unique_lock<std::shared_mutex> hold_configured_webhooks()
{
    return std::unique_lock { webhook_list().mutex };
}

std::string redact_report_text(std::string_view text, std::span<RedactionValue const> fixed)
{
    auto const players = try_recent_player_names();
    auto const webhooks = try_configured_webhooks();
    auto const secrets = try_known_secrets();
    std::vector<Candidate> candidates;
    auto add = [&](std::string_view needle, std::string_view label, bool player, bool encoded) {
        if (!needle.empty())
            candidates.push_back({ needle, label, player || needle.size() < 4, encoded, ascii_lower(needle.front()) });
    };
    // A webhook's address is hidden whole, and its token also where it stands alone.
    auto add_webhook = [&](std::string_view webhook) {
        add(webhook, "<webhook>", false, true);
        add(webhook_token(webhook), "<secret>", false, true);
    };
    for (auto const& value : fixed) {
        if (value.label == "<webhook>")
            add_webhook(value.needle);
        else
            add(value.needle, value.label, value.label == "<player>", false);
    }
    if (players)
        for (auto const& name : *players)
            add(name, "<player>", true, false);
    if (webhooks)
        for (auto const& webhook : *webhooks)
            add_webhook(webhook);
    if (secrets)
        for (auto const& secret : *secrets)
            add(secret, "<secret>", false, true);

    auto out = replace_known_values(text, std::move(candidates));
    out = replace_password_values(out);
    out = replace_profile_paths(out);
    out = replace_unc_hosts(out);
    out = replace_url_parts(out);
    return replace_uuids(out);
}

} // namespace hostwarden::reporter

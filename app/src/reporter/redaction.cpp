#include <algorithm>
#include <array>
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
    char first;
};

std::string replace_known_values(std::string_view text, std::vector<Candidate> candidates)
{
    std::ranges::stable_sort(candidates, [](Candidate const& a, Candidate const& b) { return a.needle.size() > b.needle.size(); });
    // The candidates by their first byte (ASCII letters folded), each bucket still longest first: a position
    // tries only the needles that can start there.
    std::array<std::vector<Candidate const*>, 256> by_first;
    for (auto const& candidate : candidates)
        by_first[static_cast<unsigned char>(candidate.first)].push_back(&candidate);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        Candidate const* hit = nullptr;
        for (auto const* candidate : by_first[static_cast<unsigned char>(ascii_lower(text[at]))]) {
            if (!matches_at(text, at, candidate->needle))
                continue;
            if (candidate->needs_boundaries) {
                auto const end = at + candidate->needle.size();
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
        at += hit->needle.size();
    }
    return out;
}

// Keys whose value is a secret. A key matches only where no letter, digit or "_" touches its start, so
// "adminpassword" and "password" never both claim the same text.
constexpr std::string_view password_keys[] { "adminpassword", "serverpassword", "admin_password", "server_password",
                                             "password", "passwd", "pwd" };
// Keys whose value is an authentication scheme word followed by the credential: only the credential is hidden.
constexpr std::string_view credential_keys[] { "authorization" };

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

bool key_boundary_before(std::string_view text, std::size_t at)
{
    return at == 0 || !(is_ascii_alnum(text[at - 1]) || text[at - 1] == '_');
}

std::string_view key_at(std::string_view text, std::size_t at, bool& credential)
{
    if (!key_boundary_before(text, at))
        return {};
    for (auto const candidate : password_keys)
        if (matches_at(text, at, candidate)) {
            credential = false;
            return candidate;
        }
    for (auto const candidate : credential_keys)
        if (matches_at(text, at, candidate)) {
            credential = true;
            return candidate;
        }
    return {};
}

std::string replace_password_values(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool credential = false;
        auto const key = key_at(text, at, credential);
        if (key.empty()) {
            out.push_back(text[at++]);
            continue;
        }
        auto cursor = at + key.size();
        auto const key_quote = key_closing_quote(text, at, cursor);
        bool const json_key = key_quote == "\"" || key_quote == "\\\"";
        cursor = skip_space(text, cursor + key_quote.size());
        if (cursor >= text.size() || (text[cursor] != ':' && text[cursor] != '=')) {
            out.append(text.substr(at, key.size()));
            at += key.size();
            continue;
        }
        cursor = skip_space(text, cursor + 1);
        std::size_t value_start = cursor;
        std::size_t value_end = cursor;
        if (auto const quote = quote_at(text, cursor); !quote.empty()) {
            value_start = cursor + quote.size();
            value_end = closing_quote(text, value_start, quote, json_key);
        } else {
            while (value_end < text.size() && !is_space(text[value_end]) && !one_of(text[value_end], "),;}]"))
                ++value_end;
            if (credential) {
                // An unquoted header value runs to the line's end: "Basic <credential>".
                value_end = value_start;
                while (value_end < text.size() && !one_of(text[value_end], "\n\r\"'),;}]"))
                    ++value_end;
                while (value_end > value_start && is_space(text[value_end - 1]))
                    --value_end;
            }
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

std::string replace_url_parts(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t scheme = 0;
        if (matches_at(text, at, "https://"))
            scheme = 8;
        else if (matches_at(text, at, "http://"))
            scheme = 7;
        if (scheme == 0) {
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
        auto const authority = at + scheme;
        auto authority_end = authority;
        while (authority_end < text.size() && !is_url_terminator(text[authority_end]) && !one_of(text[authority_end], "/?#"))
            ++authority_end;
        auto url_end = authority_end;
        while (url_end < text.size() && !is_url_terminator(text[url_end]))
            ++url_end;
        out.append(text.substr(at, scheme));
        if (text.substr(authority, authority_end - authority).find('@') != std::string_view::npos) {
            out += "<redacted>";
        } else {
            out.append(text.substr(authority, authority_end - authority));
            if (url_end > authority_end)
                out += "/<redacted>";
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
    std::vector<Candidate> candidates;
    auto add = [&](std::string_view needle, std::string_view label, bool player) {
        if (!needle.empty())
            candidates.push_back({ needle, label, player || needle.size() < 4, ascii_lower(needle.front()) });
    };
    for (auto const& value : fixed)
        add(value.needle, value.label, value.label == "<player>");
    if (players)
        for (auto const& name : *players)
            add(name, "<player>", true);
    if (webhooks)
        for (auto const& webhook : *webhooks)
            add(webhook, "<webhook>", false);

    auto out = replace_known_values(text, std::move(candidates));
    out = replace_password_values(out);
    out = replace_profile_paths(out);
    out = replace_unc_hosts(out);
    out = replace_url_parts(out);
    return replace_uuids(out);
}

} // namespace hostwarden::reporter

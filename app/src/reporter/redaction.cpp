#include <algorithm>
#include <array>
#include <deque>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <sodium.h>
#include "redaction_passes.h"
#include "redaction_text.h"
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

using namespace redaction_text;

struct WebhookList {
    std::shared_mutex mutex;
    std::vector<std::string> webhooks;
};

WebhookList& webhook_list()
{
    static WebhookList list;
    return list;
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
    static constexpr std::string_view controls = "t\tn\nr\rb\bf\f";
    for (std::size_t i = 0; i + 1 < controls.size(); i += 2)
        if (next == controls[i]) {
            value = controls[i + 1];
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
    for (std::size_t index = 0; index < needle.size(); ++index) {
        char const wanted = needle[index];
        if (cursor >= text.size())
            return 0;
        char const c = text[cursor];
        // An escape is tried before the byte itself: a secret holding "%" or "\\" is written "%25" or "\\\\"
        // when encoded. Where both readings fit, the rest decides (the raw secret may hold "%25" itself).
        std::size_t escape = 0;
        if (c == '%' && cursor + 2 < text.size()) {
            auto const high = ward::rt::hex_digit_value(text[cursor + 1]);
            auto const low = ward::rt::hex_digit_value(text[cursor + 2]);
            if (high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(wanted))
                escape = 3;
        }
        char escaped = 0;
        if (auto const length = json_escape_at(text, cursor, escaped); escape == 0 && length > 0 && escaped == wanted)
            escape = length;
        bool const plain = ascii_lower(c) == ascii_lower(wanted) || (wanted == ' ' && c == '+');
        if (escape > 0 && plain) {
            if (auto const rest = encoded_match_length(text, cursor + escape, needle.substr(index + 1)); rest > 0 || index + 1 == needle.size())
                return cursor + escape + rest - at;
            ++cursor;
            continue;
        }
        if (escape == 0 && !plain)
            return 0;
        cursor += escape > 0 ? escape : 1;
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

// The end of a user segment starting at `from`, and whether it ran to a line end or the end of the text.
std::size_t user_segment_end(std::string_view text, std::size_t from)
{
    std::size_t end = from;
    while (end < text.size()) {
        char const c = text[end];
        if (c == '\0' || one_of(c, "\t\n\f\r\"*+,/:;<=>?[\\]|"))
            break;
        if (is_ascii_letter(c) && end + 2 < text.size() && text[end + 1] == ':' && is_separator(text[end + 2]))
            break;
        ++end;
    }
    bool const open_ended = end == text.size() || text[end] == '\0' || one_of(text[end], "\t\n\f\r");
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
        while (end < text.size() && text[end] != '\0' && !one_of(text[end], "\t\n\f\r \"'()*,/:;<>?[\\]`|"))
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

// The parts of a webhook's address that a text may hold apart from the rest ("host=discord.com path=/api/…"): the
// address without its scheme, its path with the query, the path alone and the query alone; each at least
// `min_secret_length` long. Views into `webhook`.
std::vector<std::string_view> webhook_parts(std::string_view webhook)
{
    std::vector<std::string_view> parts;
    auto const scheme = webhook.find("://");
    if (scheme == std::string_view::npos)
        return parts;
    auto const rest = webhook.substr(scheme + 3);
    auto const path_start = rest.find_first_of("/?#");
    auto keep = [&](std::string_view part) {
        if (part.size() >= min_secret_length && part != webhook && std::ranges::find(parts, part) == parts.end())
            parts.push_back(part);
    };
    keep(rest);
    if (path_start == std::string_view::npos)
        return parts;
    auto const path_and_query = rest.substr(path_start);
    keep(path_and_query);
    keep(path_and_query.substr(0, path_and_query.find_first_of("?#")));
    if (auto const query = path_and_query.find('?'); query != std::string_view::npos)
        keep(path_and_query.substr(query + 1, path_and_query.find('#', query) - query - 1));
    return parts;
}

// The Base64 of `value` wherever it stands in a longer encoded text ("Basic <base64 of user:value>", an encoded
// body): one form for each of the three byte alignments it may start at, keeping only the characters that
// depend on `value` alone.
std::array<std::string, 3> base64_forms(std::string_view value)
{
    std::array<std::string, 3> forms;
    for (std::size_t offset = 0; offset < 3; ++offset) {
        std::string bytes(offset, '\0');
        bytes += value;
        std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
            sodium_base64_VARIANT_ORIGINAL);
        // Character i carries bits [6i, 6i + 6): the first wholly after the offset's bits, the last wholly within the value's.
        auto const first = (offset * 8 + 5) / 6;
        auto const end = (bytes.size() * 8) / 6;
        forms[offset] = end > first ? encoded.substr(first, end - first) : std::string {};
    }
    return forms;
}

// "admin:<password>" in standard Base64, padded (or not: a text may drop the padding).
std::string basic_credential_base64(std::string_view password, int variant)
{
    std::string const credential = "admin:" + std::string { password };
    std::string encoded(sodium_base64_encoded_len(credential.size(), variant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(credential.data()), credential.size(), variant);
    encoded.resize(encoded.find('\0'));
    return encoded;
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
    // The Base64 forms of the known values, held here: the candidates only view their needles.
    std::deque<std::string> encoded_forms;
    auto add_base64 = [&](std::string_view value, std::string_view label) {
        for (auto& form : base64_forms(value))
            if (form.size() >= min_secret_length)
                add(encoded_forms.emplace_back(std::move(form)), label, false, false);
    };
    // A webhook's address is hidden whole, its parts where a text holds them apart, and its token also where it
    // stands alone.
    auto add_webhook = [&](std::string_view webhook) {
        add(webhook, "<webhook>", false, true);
        for (auto part : webhook_parts(webhook))
            add(part, "<webhook>", false, true);
        add(webhook_token(webhook), "<secret>", false, true);
        add_base64(webhook, "<webhook>");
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
    // A known password also travels as the Base64 of "admin:<password>", the REST client's basic authentication,
    // with or without the header that would name it. Held here: the candidates only view their needles.
    std::vector<std::string> basic_forms;
    if (secrets) {
        basic_forms.reserve(2 * secrets->size());
        for (auto const& secret : *secrets) {
            add(secret, "<secret>", false, true);
            add_base64(secret, "<secret>");
            basic_forms.push_back(basic_credential_base64(secret, sodium_base64_VARIANT_ORIGINAL));
            basic_forms.push_back(basic_credential_base64(secret, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
        }
        for (auto const& form : basic_forms)
            add(form, "<secret>", false, false);
    }

    auto out = replace_known_values(text, std::move(candidates));
    out = replace_password_values(out);
    out = replace_basic_credentials(out);
    out = replace_profile_paths(out);
    out = replace_unc_hosts(out);
    out = replace_url_parts(out);
    return replace_uuids(out);
}

} // namespace hostwarden::reporter

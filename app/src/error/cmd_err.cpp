#include <hostwarden/error/cmd_err.h>

#include "unicode_text.h"
#include <algorithm>
#include <cctype>
#include <ward/rt/log.h>
#include <ward/rt/text.h>

namespace hostwarden::error {

namespace {

constexpr std::string_view opening_characters = "\"'([{";
constexpr std::string_view closing_characters = "\"')]},;:.";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool has_separator(std::string_view text) { return std::ranges::any_of(text, is_separator); }

bool is_absolute_path(std::string_view core)
{
    if (core.size() >= 3 && core[1] == ':' && is_separator(core[2]) && is_ascii_letter(core[0]))
        return true;
    if (core.starts_with("\\\\"))
        return has_separator(core.substr(2));
    if (core.starts_with('/'))
        return has_separator(core.substr(1));
    return false;
}

std::string_view last_component(std::string_view core)
{
    std::string_view last;
    std::size_t start = 0;
    while (start <= core.size()) {
        auto end = std::min(core.find_first_of("/\\", start), core.size());
        if (end > start)
            last = core.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

bool is_token_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// "…/webhooks/<id>/<token>": the token is the secret; the id alone is not.
std::string redact_webhook_tokens(std::string_view text)
{
    constexpr std::string_view marker = "/webhooks/";
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        auto it = std::search(text.begin() + search, text.end(), marker.begin(), marker.end(),
                              [](char a, char b) { return ward::rt::ascii_lower(a) == b; });
        if (it == text.end())
            break;
        std::size_t id_start = static_cast<std::size_t>(it - text.begin()) + marker.size();
        std::size_t id_end = id_start;
        while (id_end < text.size() && std::isalnum(static_cast<unsigned char>(text[id_end])))
            ++id_end;
        search = id_end;
        if (id_end == id_start || id_end >= text.size() || text[id_end] != '/')
            continue;
        std::size_t token_start = id_end + 1;
        std::size_t token_end = token_start;
        while (token_end < text.size() && is_token_character(text[token_end]))
            ++token_end;
        if (token_end == token_start)
            continue;
        out.append(text.substr(copied, token_start - copied));
        out.append(secret_placeholder);
        copied = token_end;
        search = token_end;
    }
    out.append(text.substr(copied));
    return out;
}

// "scheme://user:password@host": everything before the last '@' of the authority.
std::string redact_address_credentials(std::string_view text)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        auto scheme_end = text.find("://", search);
        if (scheme_end == std::string_view::npos)
            break;
        std::size_t authority_start = scheme_end + 3;
        std::size_t authority_end = authority_start;
        while (authority_end < text.size() && std::string_view { "/?#\"'<> \t\r\n" }.find(text[authority_end]) == std::string_view::npos)
            ++authority_end;
        search = authority_end;
        auto authority = text.substr(authority_start, authority_end - authority_start);
        auto at = authority.rfind('@');
        if (at == std::string_view::npos || at == 0)
            continue;
        out.append(text.substr(copied, authority_start - copied));
        out.append(secret_placeholder);
        copied = authority_start + at;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace

std::string redact_rest_error_body(std::string_view text)
{
    auto marker = text.find(rest_marker);
    if (marker == std::string_view::npos)
        return std::string { text };
    auto status_start = marker + rest_marker.size();
    auto colon = text.find(':', status_start);
    if (colon == std::string_view::npos)
        return std::string { text };
    auto status = text.substr(status_start, colon - status_start);
    if (status.empty() || !std::ranges::all_of(status, [](char c) { return c >= '0' && c <= '9'; }))
        return std::string { text };

    auto body = text.substr(colon + 1);
    std::size_t at = 0;
    while (at < body.size()) {
        auto step = unicode::decode_at(body, at);
        if (!unicode::is_white_space(step.value))
            break;
        at += step.length;
    }
    return fmt::format("{}: REST error body ({} bytes) redacted", text.substr(0, colon), body.size() - at);
}

std::string redact_secrets(std::string_view text) { return redact_address_credentials(redact_webhook_tokens(text)); }

std::string redact_path_token(std::string_view piece)
{
    auto body = piece.substr(0, piece.size() - unicode::trailing_white_space_length(piece));
    auto suffix = piece.substr(body.size());

    auto lead_length = std::min(body.find_first_not_of(opening_characters), body.size());
    auto lead = body.substr(0, lead_length);
    auto rest = body.substr(lead_length);
    auto core_end = rest.find_last_not_of(closing_characters);
    auto core = core_end == std::string_view::npos ? std::string_view {} : rest.substr(0, core_end + 1);
    auto trail = rest.substr(core.size());

    if (core.empty() || !is_absolute_path(core))
        return std::string { piece };
    char separator = core.find('\\') != std::string_view::npos ? '\\' : '/';
    return fmt::format("{}...{}{}{}{}", lead, separator, last_component(core), trail, suffix);
}

std::string clean_user_error_text(std::string_view text)
{
    std::string joined;
    std::size_t piece_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto step = unicode::decode_at(text, at);
        at += step.length;
        if (unicode::is_white_space(step.value)) {
            joined += redact_path_token(text.substr(piece_start, at - piece_start));
            piece_start = at;
        }
    }
    if (piece_start < text.size())
        joined += redact_path_token(text.substr(piece_start));

    std::size_t characters = 0;
    std::size_t cut = 0;
    for (at = 0; at < joined.size(); ++characters) {
        if (characters == shown_text_limit)
            cut = at;
        at += unicode::decode_at(joined, at).length;
    }
    if (characters <= shown_text_limit)
        return joined;
    std::string_view head { joined.data(), cut };
    head.remove_suffix(unicode::trailing_white_space_length(head));
    return fmt::format("{}{}", head, truncation_marker);
}

std::string to_cmd_err_text(std::string_view command, std::string_view error_text)
{
    auto logged = redact_secrets(redact_rest_error_body(error_text));
    ward::rt::log::error("hostwarden_lib::error", "command failed", { { "command", command }, { "error", logged } });
    return fmt::format("{} failed: {}", command, clean_user_error_text(logged));
}

} // namespace hostwarden::error

#include "redaction_passes.h"
#include "redaction_text.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace hostwarden::reporter {

namespace {

using namespace redaction_text;

// Words that make a key's value a secret, wherever they stand in the key's name ("db_password", "AuthKey",
// "X-Hostwarden-Token"); ASCII letter case ignored.
constexpr std::string_view secret_key_words[] { "password", "passwd", "passphrase", "pwd", "secret", "token", "api_key", "api-key", "apikey", "auth" };
// A key with this word holds an authentication scheme word followed by the credential: only the credential goes.
constexpr std::string_view credential_key_word = "authorization";

// The characters of a key's name: "spring.datasource.password", "X-Api-Key", "--token".
constexpr bool is_key_char(char c)
{
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
}

// A key character at `at` written as itself, percent-encoded ("%5F") or as a JSON escape ("\u005f"): the bytes it
// takes, its byte in `decoded`; 0 when none stands there.
std::size_t key_char_at(std::string_view text, std::size_t at, char& decoded)
{
    if (at >= text.size())
        return 0;
    if (is_key_char(text[at])) {
        decoded = text[at];
        return 1;
    }
    std::size_t length = 0;
    std::size_t digits = 0;
    if (text[at] == '%') {
        length = 3;
        digits = 1;
    } else if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'u') {
        length = 6;
        digits = 2;
    }
    if (length == 0 || at + length > text.size())
        return 0;
    int code = 0;
    for (auto i = at + digits; i < at + length; ++i) {
        auto const digit = ward::rt::hex_digit_value(text[i]);
        if (digit < 0)
            return 0;
        code = code * 16 + digit;
    }
    if (code >= 0x80 || !is_key_char(static_cast<char>(code)))
        return 0;
    decoded = static_cast<char>(code);
    return length;
}

// The "=" or ":" after a key at `at`, as itself, percent-encoded or as a JSON escape: its length, and whether it
// was encoded; 0 when none. "::" joins names in code ("auth::check"); it separates no value.
std::size_t separator_at(std::string_view text, std::size_t at, bool& encoded)
{
    encoded = false;
    if (at >= text.size())
        return 0;
    if (text[at] == '=' || (text[at] == ':' && (at + 1 == text.size() || text[at + 1] != ':')))
        return 1;
    for (std::string_view form : { "%3d", "%3a", "\\u003d", "\\u003a" })
        if (matches_at(text, at, form)) {
            encoded = true;
            return form.size();
        }
    return 0;
}

// The options whose value is "user:password" (curl's -u and --user, -U and --proxy-user): the password goes.
bool is_user_option(std::string_view key)
{
    return key == "-u" || key == "--user" || key == "-U" || key == "--proxy-user";
}

bool is_secret_key(std::string_view key)
{
    return std::ranges::any_of(secret_key_words, [&](std::string_view word) { return contains_ignoring_case(key, word); });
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
        return std::min(first_of(text, from, "&# \t\r\n\"'\\"), first_of(text, from, line_ends));
    if (json_key)
        return std::min(first_of(text, from, ",}] \t\r\n\\"), first_of(text, from, line_ends));
    if (inside_double_quotes(text, key_start)) {
        for (auto at = from; at < text.size(); ++at) {
            if (text[at] == '\\')
                ++at;
            else if (text[at] == '\0' || one_of(text[at], "\"\r\n"))
                return at;
        }
        return text.size();
    }
    return first_of(text, from, line_ends);
}

// The value of an option written as its own word after the option ("-adminpassword hunter2", "curl -u
// admin:pw", or with the NULs of /proc/<pid>/cmdline between the words): from `from`, after blanks on the same
// line, to the next blank; empty when no such word follows.
std::pair<std::size_t, std::size_t> option_word(std::string_view text, std::size_t from)
{
    auto start = from;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\0'))
        ++start;
    if (start == from || start >= text.size() || text[start] == '-' || is_space(text[start]))
        return { from, from };
    if (auto const quote = quote_at(text, start); !quote.empty())
        return { start + quote.size(), closing_quote(text, start + quote.size(), quote, false) };
    return { start, first_of(text, start, word_ends) };
}

// The end of a value after an encoded separator: a query value written percent-encoded or as JSON escapes, up to
// its "&" in either form or the end of the string it sits in.
std::size_t encoded_value_end(std::string_view text, std::size_t from)
{
    for (auto at = from; at < text.size(); ++at)
        if (text[at] == '\0' || one_of(text[at], "&# \t\r\n\"'\\") || matches_at(text, at, "%26"))
            return at;
    return text.size();
}

} // namespace

std::string replace_password_values(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::string key;
    while (at < text.size()) {
        // A key is a whole run of key characters, some perhaps percent-encoded or JSON-escaped.
        char decoded = 0;
        if (key_char_at(text, at, decoded) == 0 || (at > 0 && is_key_char(text[at - 1]))) {
            out.push_back(text[at++]);
            continue;
        }
        key.clear();
        auto key_end = at;
        while (auto const length = key_char_at(text, key_end, decoded)) {
            key.push_back(decoded);
            key_end += length;
        }
        bool const user_option = is_user_option(key);
        if (!user_option && !is_secret_key(key)) {
            out.append(text.substr(at, key_end - at));
            at = key_end;
            continue;
        }
        bool const credential = contains_ignoring_case(key, credential_key_word);
        auto const key_quote = key_closing_quote(text, at, key_end);
        bool const json_key = key_quote == "\"" || key_quote == "\\\"";
        auto cursor = skip_space(text, key_end + key_quote.size());
        bool encoded = false;
        auto const separator = separator_at(text, cursor, encoded);
        std::size_t value_start = 0;
        std::size_t value_end = 0;
        if (separator == 0) {
            // An option followed by its value as the next word.
            if (key.front() != '-') {
                out.append(text.substr(at, key_end - at));
                at = key_end;
                continue;
            }
            std::tie(value_start, value_end) = option_word(text, key_end);
        } else if (encoded) {
            value_start = cursor + separator;
            value_end = encoded_value_end(text, value_start);
        } else {
            cursor = skip_space(text, cursor + separator);
            value_start = cursor;
            value_end = cursor;
            if (auto const quote = quote_at(text, cursor); !quote.empty()) {
                value_start = cursor + quote.size();
                value_end = closing_quote(text, value_start, quote, json_key);
            } else {
                value_end = unquoted_value_end(text, at, value_start, json_key);
                if (credential || user_option)
                    while (value_end > value_start && is_space(text[value_end - 1]))
                        --value_end;
            }
        }
        if (user_option) {
            // "user:password": the name stays; a value without a password holds no secret.
            auto const colon = text.substr(value_start, value_end - value_start).find(':');
            value_start = colon == std::string_view::npos ? value_end : value_start + colon + 1;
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
            auto const resume = separator == 0 ? key_end : std::min(value_start + 1, text.size());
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

} // namespace hostwarden::reporter

#include "redaction_passes.h"
#include "redaction_text.h"

#include <sodium.h>
#include <string>

namespace hostwarden::reporter {

namespace {

using namespace redaction_text;

constexpr bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

// Whether `token` is standard Base64 (padded or not) of "name:password" in printable ASCII: what HTTP basic
// authentication sends. Anything else after the word "Basic" is prose and stays.
bool is_basic_credential(std::string_view token)
{
    unsigned char decoded[768];
    std::size_t length = 0;
    if (token.size() < 4 || token.size() / 4 * 3 > sizeof decoded)
        return false;
    int const variant = token.ends_with('=') ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    if (sodium_base642bin(decoded, sizeof decoded, token.data(), token.size(), nullptr, &length, nullptr, variant) != 0)
        return false;
    bool colon = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (decoded[i] < 0x20 || decoded[i] > 0x7e)
            return false;
        colon = colon || (decoded[i] == ':' && i > 0);
    }
    return colon;
}

} // namespace

std::string replace_basic_credentials(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (!matches_at(text, at, "basic") || (at > 0 && is_ascii_alnum(text[at - 1]))) {
            out.push_back(text[at++]);
            continue;
        }
        auto start = at + 5;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\0'))
            ++start;
        auto end = start;
        while (end < text.size() && is_base64_char(text[end]))
            ++end;
        for (int padding = 0; padding < 2 && end < text.size() && text[end] == '='; ++padding)
            ++end;
        bool const ends_word = end == text.size() || !is_ascii_alnum(text[end]);
        if (start == at + 5 || !ends_word || !is_basic_credential(text.substr(start, end - start))) {
            out.append(text.substr(at, 5));
            at += 5;
            continue;
        }
        out.append(text.substr(at, start - at));
        out += "<secret>";
        at = end;
    }
    return out;
}

} // namespace hostwarden::reporter

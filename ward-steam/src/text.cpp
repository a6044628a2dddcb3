/*
 * Text helpers that work on UTF-8 sequences rather than single bytes, for messages and for parsing
 * SteamCMD output. They accept arbitrary bytes: where a sequence is invalid, quoting and cutting
 * move on by one byte, so their loops always finish.
 */
#include <charconv>
#include <fmt/format.h>
#include <ward/rt/utf8.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace {

// The length of the valid UTF-8 sequence at the front, or 0 when the front byte does not start one.
std::size_t utf8_sequence_length(std::string_view text, char32_t* code_point = nullptr)
{
    std::size_t pos = 0;
    auto value = rt::utf8::decode(text, pos);
    if (!value)
        return 0;
    if (code_point)
        *code_point = *value;
    return pos;
}

} // namespace

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        auto length = utf8_sequence_length(text.substr(i), &c);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

// Counts code points, not bytes, and never splits one: the first 2 of "né!" take 3 bytes. The
// result is a view into the caller's text.
std::string_view first_chars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        auto length = utf8_sequence_length(text.substr(i));
        i += length == 0 ? 1 : length;
    }
    return text.substr(0, i);
}

std::string lossy_utf8(std::string_view bytes)
{
    return rt::utf8::lossy(bytes);
}

// Returns a byte length, so a caller can step over a multi-byte space; 0 means that the text does
// not begin with white space.
std::size_t whitespace_length(std::string_view text)
{
    char32_t c = 0;
    auto length = utf8_sequence_length(text, &c);
    if (length == 0 || !rt::utf8::is_white_space(c))
        return 0;
    return length;
}

std::string_view trim(std::string_view text)
{
    return rt::utf8::trim_white_space(text);
}

} // namespace ward::steam

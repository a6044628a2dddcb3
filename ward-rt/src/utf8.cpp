/*
 * Decodes UTF-8 one code point at a time and builds trimming, prefix checking and repair on that.
 * decode moves the position only on success, so each caller chooses what a bad byte means:
 * valid_prefix_length stops there, while decode_lossy and lossy replace that one byte and go on.
 */
#include <ward/rt/utf8.h>

namespace ward::rt::utf8 {

std::optional<char32_t> decode(std::string_view text, std::size_t& pos)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (pos >= text.size())
        return std::nullopt;
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // The lead byte's high bits give the length and its low bits the first part of the value;
    // minimum is the smallest value that needs that length.
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte, or 0xF8 and above, cannot start a sequence.
        return std::nullopt;
    }
    if (pos + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0), surrogates and values past the last code point.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return value;
}

char32_t decode_lossy(std::string_view text, std::size_t& pos)
{
    if (auto value = decode(text, pos))
        return *value;
    // Skips a single byte, so a valid sequence right after a bad one is still found.
    ++pos;
    return replacement;
}

std::size_t valid_prefix_length(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size() && decode(text, pos)) { }
    return pos;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode_lossy(text, next)))
            break;
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        char32_t c = decode_lossy(text, pos);
        // end moves only past characters that are not white space, so inner spaces stay and
        // trailing ones are cut.
        if (!is_white_space(c))
            end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string lossy(std::string_view bytes)
{
    std::string out;
    // Only an estimate: a bad byte grows from one byte to three.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto start = pos;
        if (decode(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            out += "\xEF\xBF\xBD";
            ++pos;
        }
    }
    return out;
}

} // namespace ward::rt::utf8

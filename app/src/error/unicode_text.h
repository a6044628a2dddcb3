#pragma once

// UTF-8 stepping for the failure text: character counts and whitespace tests are by Unicode scalar value.
// A byte that does not start a well-formed sequence counts as one character of its own, so no input can make
// the walk stall or read past the end.

#include <cstddef>
#include <string_view>

namespace hostwarden::error::unicode {

/// One decoded character: its scalar value (U+FFFD for a malformed byte) and its length in bytes.
struct Step {
    char32_t value;
    std::size_t length;
};

inline Step decode_at(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return { lead, 1 };
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return { U'\uFFFD', 1 };
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return { U'\uFFFD', 1 };
        value = (value << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF)
        return { U'\uFFFD', 1 };
    return { value, length };
}

/// The Unicode White_Space property.
inline bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Byte length of the whitespace run that ends the text.
inline std::size_t trailing_white_space_length(std::string_view text)
{
    std::size_t at = 0;
    std::size_t run_start = 0;
    while (at < text.size()) {
        auto step = decode_at(text, at);
        at += step.length;
        if (!is_white_space(step.value))
            run_start = at;
    }
    return text.size() - run_start;
}

} // namespace hostwarden::error::unicode

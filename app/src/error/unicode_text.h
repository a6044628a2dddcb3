#pragma once

// UTF-8 stepping for the failure text: character counts and whitespace tests are by Unicode scalar value.
// A byte that does not start a well-formed sequence counts as one character of its own, so no input can make
// the walk stall or read past the end.

#include <cstddef>
#include <string_view>
#include <ward/rt/utf8.h>

namespace hostwarden::error::unicode {

/// One decoded character: its scalar value (U+FFFD for a malformed byte) and its length in bytes.
struct Step {
    char32_t value;
    std::size_t length;
};

inline Step decode_at(std::string_view text, std::size_t at)
{
    auto next = at;
    char32_t value = ward::rt::utf8::decode_lossy(text, next);
    return { value, next - at };
}

using ward::rt::utf8::is_white_space;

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

#pragma once

// Small text helpers several libraries share.

#include <string>
#include <string_view>

namespace ward::rt {

/// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// Appends the text with line feeds and carriage returns written as \n and \r, so it stays on one line.
inline void append_single_line(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
}

inline std::string single_line(std::string_view text)
{
    std::string out;
    append_single_line(out, text);
    return out;
}

} // namespace ward::rt

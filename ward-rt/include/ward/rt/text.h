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

/// The text without leading and trailing ASCII white space (space, tab, line feed, carriage return, form feed,
/// vertical tab).
constexpr std::string_view trim_ascii_space(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

inline std::string single_line(std::string_view text)
{
    std::string out;
    append_single_line(out, text);
    return out;
}

} // namespace ward::rt

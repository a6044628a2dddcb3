#pragma once

// Small text helpers several libraries share.

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view ascii_space = " \t\r\n\f\v";

/// The text without leading and trailing characters of `space` (ASCII white space unless told otherwise, e.g.
/// " \t" for the optional white space of HTTP). Unicode white space is ward/rt/utf8.h's `trim_white_space`.
constexpr std::string_view trim_ascii_space(std::string_view text, std::string_view space = ascii_space)
{
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

/// The character with an ASCII capital letter made small; every other byte as it is.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The text with ASCII capital letters made small; every other byte (UTF-8 included) as it is.
inline std::string ascii_lowercase(std::string_view text)
{
    std::string out { text };
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

/// Equal when ASCII letters are compared without case and every other byte byte for byte.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

/// True when the text begins with the prefix, ASCII letters compared without case.
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

inline std::string single_line(std::string_view text)
{
    std::string out;
    append_single_line(out, text);
    return out;
}

/// A decimal number: one optional leading "+", then digits only, within the type's range; anything else is none.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// A size for the operator, in powers of 1024 with one decimal in the largest unit it reaches: "0 bytes",
/// "1.5 KB", "12.3 MB", "5.0 GB" (a 12 MB world never reads "0.0 GB").
std::string byte_size_text(std::uint64_t bytes);

} // namespace ward::rt

#pragma once
// The byte tests and comparisons the redaction passes share. All comparisons ignore ASCII letter case and compare
// every other byte exactly.

#include <cstddef>
#include <string_view>
#include <ward/rt/text.h>

namespace hostwarden::reporter::redaction_text {

using ward::rt::ascii_lower;

constexpr bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_hex(char c)
{
    return ward::rt::hex_digit_value(c) >= 0;
}

// NUL separates the arguments of a command line as /proc/<pid>/cmdline reads ("-adminpassword\0pw"): a blank.
constexpr bool is_space(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\0';
}

constexpr bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

inline bool one_of(char c, std::string_view set)
{
    return set.find(c) != std::string_view::npos;
}

// `needle` at `at`, ASCII letter case ignored, every other byte exact.
inline bool matches_at(std::string_view text, std::size_t at, std::string_view needle)
{
    if (needle.size() > text.size() - at)
        return false;
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (ascii_lower(text[at + i]) != ascii_lower(needle[i]))
            return false;
    return true;
}

inline bool contains_ignoring_case(std::string_view text, std::string_view word)
{
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (matches_at(text, at, word))
            return true;
    return false;
}

inline std::size_t skip_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

inline bool is_url_terminator(char c)
{
    return c == '\0' || one_of(c, "\t\n\f\r \"'(),;[\\]`{}");
}

// The bytes that end a word of a command line or a line of text: blanks, line ends and NUL (a written
// `std::string_view` of a literal would stop at the NUL).
inline constexpr std::string_view word_ends { " \t\r\n\0", 5 };
inline constexpr std::string_view line_ends { "\r\n\0", 3 };

} // namespace hostwarden::reporter::redaction_text

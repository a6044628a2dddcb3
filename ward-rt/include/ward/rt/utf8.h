#pragma once

// UTF-8 decoding by Unicode scalar value, and the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ward::rt::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

/// Decodes the scalar value at `pos` and advances past it; none (with `pos` unchanged) for an invalid sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

/// Decodes the scalar value at `pos`; an invalid byte gives U+FFFD and advances by one.
char32_t decode_lossy(std::string_view text, std::size_t& pos);

/// The length of the longest valid UTF-8 prefix.
std::size_t valid_prefix_length(std::string_view text);

/// Unicode White_Space.
bool is_white_space(char32_t c);

/// Below U+0020, or U+007F to U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// The text with leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text);

/// The bytes with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

} // namespace ward::rt::utf8

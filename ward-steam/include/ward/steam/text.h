#pragma once

// Small text helpers of the SteamCMD code, shared by its parsers and its error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <ward/rt/text.h>

namespace ward::steam {

/// The text in double quotes with escapes (\" \\ \n \r \t, other control characters as \u{..}), as error
/// texts quote outside input.
std::string debug_quoted(std::string_view text);

/// The first `count` characters (code points; invalid bytes count one each) of the text.
std::string_view first_chars(std::string_view text, std::size_t count);

/// An unsigned decimal number: an optional leading "+", then digits only, without overflow.

/// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The length of the Unicode white-space character at the front of the text, or 0 when it starts with none.
std::size_t whitespace_length(std::string_view text);

/// The text with Unicode white space removed at both ends.
std::string_view trim(std::string_view text);

} // namespace ward::steam

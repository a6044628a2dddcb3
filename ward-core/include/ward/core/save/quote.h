#pragma once

// Values, keys and names inside error sentences are written in a form that shows every character unambiguously:
// texts between double quotes, single characters between single quotes, control characters escaped.

#include <filesystem>
#include <string>
#include <string_view>

namespace ward::core {

/// `"text"` with a backslash before `"` and `\`, \t \r \n for those controls and \u{hex} for the others.
std::string quote_text(std::string_view text);

/// The text with its control characters escaped as quote_text escapes them, without the quotes: a file or folder
/// name read from disk, shown in a sentence or a log line, where a name another account chose could otherwise
/// carry terminal escape sequences to the operator's window and log.
std::string escape_controls(std::string_view text);

/// A path read from disk as it is shown: invalid UTF-8 replaced (lossy_utf8), then escape_controls.
std::string shown_path(std::filesystem::path const& path);

/// `'c'` with a backslash before `'` and `\` and the control escapes of quote_text; `c` is one UTF-8 character.
std::string quote_char(std::string_view utf8_character);

/// The UTF-8 character that starts at `offset` (one byte when the text is not valid UTF-8 there).
std::string_view utf8_character_at(std::string_view text, std::size_t offset);

} // namespace ward::core

namespace ward::core {

/// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace ward::core

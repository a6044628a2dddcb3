#pragma once
// How deep a JSON text nests, found before it is parsed: a text of millions of nested arrays would otherwise cost
// the parser seconds and hundreds of megabytes, and a reader that copies the value recurses once per level.

#include <cstddef>
#include <string_view>

namespace ward::rt::json {

/// The deepest nesting of arrays and objects that the program reads, in command arguments and in its own files.
inline constexpr std::size_t max_read_depth = 128;

/// True when `text` opens more than `limit` arrays and objects inside one another (brackets inside strings do not
/// count). Stops at the first bracket past the limit, so a refusal costs at most that many bytes of scanning.
bool nests_deeper_than(std::string_view text, std::size_t limit);

} // namespace ward::rt::json

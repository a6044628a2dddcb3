#pragma once
// How deep a command's JSON arguments nest, found before they are parsed: a body of millions of nested arrays
// would otherwise cost the parser seconds and hundreds of megabytes before any reader could refuse it.

#include <cstddef>
#include <string_view>

namespace hostwarden::shell {

/// The deepest nesting of arrays and objects that command arguments may have.
inline constexpr std::size_t max_argument_depth = 128;

/// True when `text` opens more than `limit` arrays and objects inside one another (brackets inside strings do not
/// count). Stops at the first bracket past the limit, so a refusal costs at most that many bytes of scanning.
bool nests_deeper_than(std::string_view text, std::size_t limit);

} // namespace hostwarden::shell

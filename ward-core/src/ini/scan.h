#pragma once

// Quote- and depth-aware scanning shared by the parser of the OptionSettings line and its entries.

#include <cstddef>
#include <string_view>

namespace ward::core::ini {

/// Where the list opened just before `from` closes: a double quote toggles quoting (no escapes); outside quotes
/// "(" opens and ")" closes. `closed` is false when the text ends first; then `in_quotes` tells whether it ended
/// inside a quoted run and `last_quote` is where that run's quote stands.
struct ListClose {
    bool closed { false };
    std::size_t close { 0 };
    bool in_quotes { false };
    std::size_t last_quote { 0 };
};
ListClose find_list_close(std::string_view text, std::size_t from);

/// The first `wanted` byte that is outside quotes and at depth 0 (depth never below 0), or npos.
std::size_t find_top_level(std::string_view text, char wanted, std::size_t from = 0);

} // namespace ward::core::ini

#pragma once

// Where a JSON text names a key twice within one object, for the refusal a record reader gives it
// ("invalid args `settings` for command `appsettings_save`: duplicate field `keep_last`").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hostwarden::wire {

struct DuplicateKey {
    /// The member of the outermost object whose value holds the repeated key; the key itself when the outermost
    /// object repeats it.
    std::string argument;
    /// The repeated key.
    std::string key;
};

/// The first repeated key of a well-formed JSON text within an outermost member that `counts` accepts (every
/// member when it is empty), or none (also for a text that does not parse).
std::optional<DuplicateKey> first_duplicate_key(std::string_view text, std::function<bool(std::string_view argument)> const& counts = {});

/// "duplicate field `<key>`", the record readers' text.
std::string duplicate_field_text(std::string_view key);

} // namespace hostwarden::wire

#pragma once

// A reader of Steam's KeyValues text: nested, quoted key and value pairs in braces. It keeps the order of the
// input and every duplicate key, and refuses input beyond fixed size, entry and nesting limits.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <ward/steam/steam_error.h>

namespace ward::steam {

struct KvEntry;
using KvBlock = std::vector<KvEntry>;

/// A value: a text, or a block of entries.
struct KvValue {
    std::variant<std::string, KvBlock> value;

    bool is_text() const { return std::holds_alternative<std::string>(value); }
    std::string const& text() const { return std::get<std::string>(value); }
    KvBlock const& block() const { return std::get<KvBlock>(value); }
};

/// One key and its value.
struct KvEntry {
    std::string key;
    KvValue value;
};

inline constexpr std::size_t kv_max_input_bytes = 8388608;
inline constexpr std::size_t kv_max_entries = 65536;
inline constexpr std::size_t kv_max_depth = 64;

/// The top-level entries of the text, or a Parse error. Free text around the document at the top level (SteamCMD's
/// banner and status lines) is skipped.
SteamOr<KvBlock> parse_keyvalues(std::string_view text);

/// The value of the first entry of a block whose key equals `key` with ASCII letters compared without case;
/// nothing when the value is a text or no key matches.
KvValue const* kv_get(KvValue const& value, std::string_view key);
KvValue const* kv_get(KvBlock const& block, std::string_view key);

} // namespace ward::steam

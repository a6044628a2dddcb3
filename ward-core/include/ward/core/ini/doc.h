#pragma once

// The lossless document of one PalWorldSettings.ini. Parsing and rendering again gives the same bytes; a change
// touches only the text of the value that changed. Whatever the program does not understand is kept verbatim.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include <ward/core/ini/value.h>
#include <ward/core/error/core_error.h>

namespace ward::core::ini {

/// One `Key=Value` element of the OptionSettings list, with the white space around it.
struct IniEntry {
    std::optional<std::pair<std::size_t, std::size_t>> span; // Byte range of the value in the parsed text.
    std::string value;                                       // Raw, trimmed, quotes and parentheses included.
    std::string lead;                                        // White space before the key.
    std::string key;
    std::string separator;                                   // White space, "=", white space.
    std::string tail;                                        // White space after the value.

    bool operator==(IniEntry const&) const = default;
};

/// One parsed PalWorldSettings.ini: everything before, the OptionSettings line in pieces, everything after.
struct IniDoc {
    std::string leading;
    std::string prefix;
    std::vector<IniEntry> entries;
    std::string empty_body;
    std::unordered_map<std::string, std::size_t> index; // Key → position of its last occurrence.
    std::string suffix;
    std::string trailing;
};

/// Parses the whole text of a PalWorldSettings.ini, or refuses it (InvalidSpec) naming the byte where the doubt
/// begins. Pure; logs warnings for duplicate keys and for text after the list.
CoreErrorOr<IniDoc> parse_settings_ini(std::string_view text);

/// The document's bytes: leading, prefix, body (entries joined by ","), suffix, trailing. Never fails.
std::string render_ini_document(IniDoc const& doc);

/// The key's last occurrence, matched exactly.
IniEntry const* ini_doc_lookup(IniDoc const& doc, std::string_view key);

/// Lenient integer: optional sign, decimal digits (leading zeros allowed), fits in 64 bits.
std::optional<std::int64_t> ini_get_int(IniDoc const& doc, std::string_view key);
/// Text between quotes for a quoted value, none for a tuple, otherwise the raw value.
std::optional<std::string> ini_get_str(IniDoc const& doc, std::string_view key);
/// "true" / "false" in any ASCII case.
std::optional<bool> ini_get_bool(IniDoc const& doc, std::string_view key);

/// Replaces the value of the key's last occurrence, or appends `,Key=Value`. On a refusal the document is unchanged.
CoreErrorOr<void> set_ini_value(IniDoc& doc, std::string_view key, IniValue const& value);

/// An independent deep copy.
IniDoc clone_ini_document(IniDoc const& doc);

/// Builds the key → last position map, logging each duplicate key.
std::unordered_map<std::string, std::size_t> build_key_index(std::vector<IniEntry> const& entries);

/// Keys that occur more than once, once each, in the order of their second occurrence.
std::vector<std::string> find_duplicate_keys(IniDoc const& doc);

} // namespace ward::core::ini

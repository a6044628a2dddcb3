#pragma once

// The settings catalog: the known settings of the OptionSettings line, each with its value kind, the default as
// the file writes it, a category, a help sentence, and its choices or numeric range where they are known. Built
// into the program (catalog/base-1.0.json); a key it does not know is still a valid setting.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ward::core::catalog {

/// The kind of a setting's value.
enum class ValueType : std::uint8_t { Bool, Int, Float, String, Tuple };

/// The lower-case name the catalog file and the page use: "bool", "int", "float", "string", "tuple".
std::string_view value_type_name(ValueType type);
/// The capitalised name of the findings: "Bool", "Int", "Float", "String", "Tuple".
std::string_view value_type_title(ValueType type);

/// A numeric range; an absent bound is open.
struct RangeSpec {
    std::optional<double> min;
    std::optional<double> max;
    bool operator==(RangeSpec const&) const = default;
};

/// One known setting.
struct CatalogEntry {
    std::string key; // Case-sensitive, as the file spells it.
    ValueType value_type { ValueType::String };
    std::string default_value; // The file's text: quotes and parentheses included.
    std::string category;
    std::string help;
    std::optional<std::vector<std::string>> choices;
    std::optional<RangeSpec> range;
    bool verified { false };
    std::uint64_t since_buildid { 0 };
};

/// The entries in file order, with an index from key to position (the later of two equal keys wins).
struct CatalogStore {
    std::vector<CatalogEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
};

/// Reads a catalog text: a JSON array of entry objects. The failure is the reader's sentence ("missing field
/// `help`", "duplicate field `key`", "unknown variant `{}`, expected one of …", or the JSON parser's error).
std::expected<CatalogStore, std::string> read_catalog(std::string_view text);

/// The embedded catalog, parsed. A malformed embedded text is a defect of the build: the process stops with
/// "catalog/base-1.0.json must be valid CatalogEntry JSON: <reason>".
CatalogStore load_builtin_catalog();

/// The process-wide catalog, built on first use (concurrent first callers wait for the one that builds it) and
/// read-only afterwards.
CatalogStore const& force_settings_catalog();

/// The entry with exactly this key (case-sensitive), or null.
CatalogEntry const* find_catalog_entry(CatalogStore const& store, std::string_view key);

/// The embedded bytes of catalog/base-1.0.json (a generated source).
std::string_view builtin_catalog_text();

} // namespace ward::core::catalog

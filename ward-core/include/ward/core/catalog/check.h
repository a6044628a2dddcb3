#pragma once

// What a settings save makes of the operator's texts and how it checks the edited document against the catalog.
// Pure work on the document; nothing here touches the disk.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <ward/core/catalog/catalog.h>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/value.h>

namespace ward::core::catalog {

/// The mask that stands for the admin password wherever the page sees settings; sent back, it changes nothing.
inline constexpr std::string_view redacted_value = "<redacted>";

/// The typed value of an edited text. `entry` is the key's catalog entry, or null for a key it does not know:
/// a `string` key always takes the text quoted, the `tuple` key takes a balanced parenthesised text as a tuple,
/// and a `float` key takes a whole number as a float. Otherwise, in order: "true"/"false" in any case are Bool,
/// a signed 64-bit decimal integer is Int, a finite decimal number is Float, anything else is Quoted. The tab
/// edits tuples and strings as their INI text, so a tuple quoted here could never be saved
/// (docs/decisions/2026-12-18-settings-save-values.md).
ini::IniValue typed_value_for(std::string_view text, CatalogEntry const* entry);

/// A value of the document whose kind the catalog does not allow.
struct TypeMismatch {
    std::string key;
    ValueType expected;
    std::string raw;
};
/// A value outside the entry's range or choices.
struct OutOfRange {
    std::string key;
    std::string value;
    std::optional<double> min;
    std::optional<double> max;
};
/// A key the catalog does not know; it is written all the same.
struct NotInCatalog {
    std::string key;
};
/// A whole number, as the operator sent it, past what an `int` setting can hold (a signed 64-bit integer) for a
/// key whose catalog entry has no range of its own.
struct WholeNumberTooLarge {
    std::string key;
    std::string value;
};
using CatalogViolation = std::variant<TypeMismatch, OutOfRange, NotInCatalog, WholeNumberTooLarge>;

/// Whether the finding stops the save (every kind but NotInCatalog).
bool blocks_save(CatalogViolation const& violation);
/// The operator's sentence; the value of a password setting reads "<redacted>".
std::string violation_text(CatalogViolation const& violation);

/// Every finding of the whole document: first the catalog's entries in catalog order (the key's last occurrence,
/// at most one finding each), then each document entry the catalog does not know, in file order.
std::vector<CatalogViolation> check_document(ini::IniDoc const& doc, CatalogStore const& store);

/// The finding for an edited text that is a whole number too large for the 64-bit integers an `int` setting holds:
/// typed as a float, the document names it "100000000000000000000.000000" and the check finds the wrong type. The
/// value as sent instead, with the entry's range (`OutOfRange`), or the 64-bit range when it has none. Nothing for
/// any other text or entry.
std::optional<CatalogViolation> oversized_whole_number(std::string_view text, CatalogEntry const* entry);

/// A bound as the findings print it: the shortest round trip with at least one fractional digit ("1.0", "0.5").
std::string bound_text(double value);

} // namespace ward::core::catalog

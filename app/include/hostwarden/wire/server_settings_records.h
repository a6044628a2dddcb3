#pragma once

// The settings editor's records: the catalog rows, the live settings file as raw strings, the change requests
// and the save's answer. Every value crosses as a JSON string whatever its kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <hostwarden/wire/json_writer.h>
#include <hostwarden/wire/value_reader.h>

namespace hostwarden::types {

enum class SettingValueType : std::uint8_t { Bool, Int, Float, String, Tuple };

struct SettingRange {
    std::optional<double> min;
    std::optional<double> max;
};

/// One catalog entry; `since_buildid` is a double where the catalog holds a 64-bit build id.
struct CatalogEntryRow {
    std::string key;
    SettingValueType value_type { SettingValueType::String };
    std::string default_value; // Key "default".
    std::string category;
    std::string help;
    std::optional<SettingRange> range;
    std::optional<std::vector<std::string>> choices;
    bool verified { false };
    double since_buildid { 0 };
};

/// One entry of the live file; the admin password's value is already the redaction marker.
struct SettingEntry {
    std::string key;
    std::string value;
    bool known { false };
};

struct SettingsView {
    std::vector<SettingEntry> entries;
    bool server_running { false };
};

/// One change of `settings_save`.
struct SettingChange {
    std::string key;
    std::string value;
    bool operator==(SettingChange const&) const = default;
};

struct SaveResult {
    std::vector<std::string> violations;
    /// The settings key each violation is about, in the same order; "" for a sentence about no one key (a key is
    /// never empty).
    std::vector<std::string> violation_keys;
    bool applied { false };
    bool applies_on_restart { false };
};

void write_catalog_entry(wire::JsonWriter&, CatalogEntryRow const&);
void write_settings_view(wire::JsonWriter&, SettingsView const&);
void write_save_result(wire::JsonWriter&, SaveResult const&);

/// `changes`: an array whose elements are objects with `key` and `value` or arrays of exactly those two strings.
wire::ReadResult<std::vector<SettingChange>> read_setting_changes(nlohmann::json const&);

} // namespace hostwarden::types

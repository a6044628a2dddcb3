#include <hostwarden/wire/server_settings_records.h>

#include <array>

namespace hostwarden::types {

using wire::JsonWriter;
using wire::ReadResult;

namespace {

std::string_view value_type_name(SettingValueType type)
{
    switch (type) {
    case SettingValueType::Bool: return "bool";
    case SettingValueType::Int: return "int";
    case SettingValueType::Float: return "float";
    case SettingValueType::String: return "string";
    case SettingValueType::Tuple: return "tuple";
    }
    return "string";
}

ReadResult<SettingChange> read_setting_change(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 2> fields { "key", "value" };
    auto reader = wire::RecordReader::of(value, "SettingChange", fields, 2);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    SettingChange change;
    std::string* targets[] = { &change.key, &change.value };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!reader->at(i))
            continue;
        auto text = wire::read_string(*reader->at(i));
        if (!text)
            return std::unexpected(std::move(text).error());
        *targets[i] = std::move(*text);
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!reader->at(i))
            return std::unexpected(reader->required(i).error());
    return change;
}

} // namespace

void write_catalog_entry(JsonWriter& out, CatalogEntryRow const& row)
{
    out.begin_object().key("key").string(row.key).key("value_type").string(value_type_name(row.value_type));
    out.key("default").string(row.default_value).key("category").string(row.category).key("help").string(row.help);
    out.key("range");
    if (row.range)
        out.begin_object().key("min").optional_f64(row.range->min).key("max").optional_f64(row.range->max).end_object();
    else
        out.null();
    out.key("choices");
    if (row.choices)
        out.strings(*row.choices);
    else
        out.null();
    out.key("verified").boolean(row.verified).key("since_buildid").f64(row.since_buildid).end_object();
}

void write_settings_view(JsonWriter& out, SettingsView const& view)
{
    out.begin_object().key("entries").begin_array();
    for (auto const& entry : view.entries)
        out.begin_object().key("key").string(entry.key).key("value").string(entry.value).key("known").boolean(entry.known).end_object();
    out.end_array().key("server_running").boolean(view.server_running).end_object();
}

void write_save_result(JsonWriter& out, SaveResult const& result)
{
    out.begin_object().key("violations").strings(result.violations).key("violation_keys").strings(result.violation_keys);
    out.key("applied").boolean(result.applied);
    out.key("applies_on_restart").boolean(result.applies_on_restart).end_object();
}

ReadResult<std::vector<SettingChange>> read_setting_changes(nlohmann::json const& value) { return wire::read_list(value, read_setting_change); }

} // namespace hostwarden::types

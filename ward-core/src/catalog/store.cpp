// Reading the settings catalog. The rules of the file are those of a strict record reader: every field but
// `choices` and `range` is required, a field given twice is refused, unknown fields are skipped.

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <ward/core/catalog/catalog.h>
#include <ward/rt/log.h>

namespace ward::core::catalog {

namespace {

using nlohmann::json;
using Read = std::expected<void, std::string>;

constexpr std::string_view log_target = "ward_core::catalog::store";
constexpr std::array value_type_names { std::string_view { "bool" }, std::string_view { "int" }, std::string_view { "float" },
                                        std::string_view { "string" }, std::string_view { "tuple" } };

std::string invalid_type(std::string_view field, std::string_view expected) { return fmt::format("invalid type for field `{}`: expected {}", field, expected); }

std::expected<ValueType, std::string> read_value_type(json const& value)
{
    std::string name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object() && value.size() == 1)
        name = value.begin().key();
    else
        return std::unexpected(invalid_type("value_type", "a value type name"));
    for (std::size_t i = 0; i < value_type_names.size(); ++i)
        if (name == value_type_names[i])
            return static_cast<ValueType>(i);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `bool`, `int`, `float`, `string`, `tuple`", name));
}

std::expected<std::optional<double>, std::string> read_bound(json const& value, std::string_view field)
{
    if (value.is_null())
        return std::optional<double> {};
    if (!value.is_number())
        return std::unexpected(invalid_type(field, "a number or null"));
    return std::optional<double> { value.get<double>() };
}

std::expected<std::optional<RangeSpec>, std::string> read_range(json const& value)
{
    if (value.is_null())
        return std::optional<RangeSpec> {};
    RangeSpec range;
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(std::string { "invalid length for field `range`: expected an array of two bounds" });
        auto min = read_bound(value[0], "range");
        if (!min)
            return std::unexpected(std::move(min).error());
        auto max = read_bound(value[1], "range");
        if (!max)
            return std::unexpected(std::move(max).error());
        return std::optional<RangeSpec> { RangeSpec { *min, *max } };
    }
    if (!value.is_object())
        return std::unexpected(invalid_type("range", "an object, a two-element array or null"));
    for (auto const& [name, bound] : value.items()) {
        if (name != "min" && name != "max")
            continue;
        auto read = read_bound(bound, name);
        if (!read)
            return std::unexpected(std::move(read).error());
        (name == "min" ? range.min : range.max) = *read;
    }
    return std::optional<RangeSpec> { range };
}

std::expected<CatalogEntry, std::string> read_entry(json const& object)
{
    if (!object.is_object())
        return std::unexpected(std::string { "invalid type: expected a CatalogEntry object" });
    for (std::string_view required : { "key", "value_type", "default", "category", "help", "verified", "since_buildid" })
        if (!object.contains(std::string { required }))
            return std::unexpected(fmt::format("missing field `{}`", required));
    CatalogEntry entry;
    auto text = [&](std::string_view field, std::string& into) -> Read {
        auto const& value = object.at(std::string { field });
        if (!value.is_string())
            return std::unexpected(invalid_type(field, "a string"));
        into = value.get<std::string>();
        return {};
    };
    for (auto [field, into] : { std::pair { "key", &entry.key }, std::pair { "default", &entry.default_value }, std::pair { "category", &entry.category },
                                std::pair { "help", &entry.help } })
        if (auto read = text(field, *into); !read)
            return std::unexpected(std::move(read).error());
    auto type = read_value_type(object.at("value_type"));
    if (!type)
        return std::unexpected(std::move(type).error());
    entry.value_type = *type;
    if (!object.at("verified").is_boolean())
        return std::unexpected(invalid_type("verified", "a boolean"));
    entry.verified = object.at("verified").get<bool>();
    if (!object.at("since_buildid").is_number_unsigned())
        return std::unexpected(invalid_type("since_buildid", "an unsigned integer"));
    entry.since_buildid = object.at("since_buildid").get<std::uint64_t>();
    if (auto found = object.find("choices"); found != object.end() && !found->is_null()) {
        if (!found->is_array())
            return std::unexpected(invalid_type("choices", "an array of strings or null"));
        std::vector<std::string> choices;
        for (auto const& choice : *found) {
            if (!choice.is_string())
                return std::unexpected(invalid_type("choices", "an array of strings or null"));
            choices.push_back(choice.get<std::string>());
        }
        entry.choices = std::move(choices);
    }
    if (auto found = object.find("range"); found != object.end()) {
        auto range = read_range(*found);
        if (!range)
            return std::unexpected(std::move(range).error());
        entry.range = *range;
    }
    return entry;
}

} // namespace

std::string_view value_type_name(ValueType type) { return value_type_names.at(static_cast<std::size_t>(type)); }

std::string_view value_type_title(ValueType type)
{
    static constexpr std::array titles { std::string_view { "Bool" }, std::string_view { "Int" }, std::string_view { "Float" },
                                         std::string_view { "String" }, std::string_view { "Tuple" } };
    return titles.at(static_cast<std::size_t>(type));
}

std::expected<CatalogStore, std::string> read_catalog(std::string_view text)
{
    // NB: nlohmann keeps one of two equal members silently; the parse callback sees every key, so duplicates are
    // caught as they are read. One set of seen names per open object.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == json::parse_event_t::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
            duplicate = parsed.get<std::string>();
        return true;
    };
    json document;
    try {
        document = json::parse(text.begin(), text.end(), watch);
    } catch (json::exception const& failure) {
        return std::unexpected(std::string { failure.what() });
    }
    if (duplicate)
        return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!document.is_array())
        return std::unexpected(std::string { "invalid type: expected an array of CatalogEntry objects" });
    CatalogStore store;
    for (auto const& object : document) {
        auto entry = read_entry(object);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        store.index.insert_or_assign(entry->key, store.entries.size());
        store.entries.push_back(std::move(*entry));
    }
    return store;
}

CatalogStore load_builtin_catalog()
{
    auto store = read_catalog(builtin_catalog_text());
    if (!store) {
        // A defect of the build, not an input: there is no catalog to fall back on.
        auto const message = fmt::format("catalog/base-1.0.json must be valid CatalogEntry JSON: {}", store.error());
        rt::log::error(log_target, message);
        fmt::print(stderr, "{}\n", message);
        std::abort();
    }
    return std::move(*store);
}

CatalogStore const& force_settings_catalog()
{
    static CatalogStore const store = load_builtin_catalog(); // NB: a function-local static is built once, thread-safely.
    return store;
}

CatalogEntry const* find_catalog_entry(CatalogStore const& store, std::string_view key)
{
    auto found = store.index.find(std::string { key });
    return found == store.index.end() ? nullptr : &store.entries[found->second];
}

} // namespace ward::core::catalog

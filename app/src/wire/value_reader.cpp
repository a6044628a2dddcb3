#include <hostwarden/wire/value_reader.h>

#include <fmt/format.h>
#include <hostwarden/commands/invocation.h>
#include <algorithm>
#include <ward/rt/utf8.h>

namespace hostwarden::wire {

std::string invalid_type(nlohmann::json const& found, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", commands::describe_json_value(found), expected);
}

ReadResult<std::string> read_string(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::optional<std::string> path_text_problem(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const start = at;
        auto const decoded = ward::rt::utf8::decode(text, at);
        if (!decoded) {
            at = std::max(at, start + 1);
            continue;
        }
        if (ward::rt::utf8::is_control(*decoded))
            return fmt::format("invalid value: a path holding the control character U+{:04X} at byte {}, expected a path without control characters",
                               static_cast<std::uint32_t>(*decoded), start);
    }
    return std::nullopt;
}

ReadResult<std::string> read_path(nlohmann::json const& value)
{
    auto text = read_string(value);
    if (!text)
        return text;
    if (auto problem = path_text_problem(*text))
        return std::unexpected(std::move(*problem));
    return text;
}

ReadResult<bool> read_bool(nlohmann::json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

ReadResult<std::uint64_t> read_unsigned(nlohmann::json const& value, std::uint64_t max, std::string_view width)
{
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, width));
        return n;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, width));
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(invalid_type(value, width));
}

ReadResult<RecordReader> RecordReader::of(nlohmann::json const& value, std::string_view record, std::span<std::string_view const> fields,
    std::size_t required, RecordForms forms)
{
    RecordReader reader;
    reader.m_fields = fields;
    reader.m_values.assign(fields.size(), nullptr);
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (auto it = value.find(fields[i]); it != value.end())
                reader.m_values[i] = &*it;
        return reader;
    }
    if (value.is_array() && forms == RecordForms::ObjectOrArray) {
        if (value.size() < required)
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
        if (value.size() > fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            reader.m_values[i] = &value[i];
        reader.m_from_array = true;
        return reader;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
}

ReadResult<nlohmann::json const*> RecordReader::required(std::size_t index) const
{
    if (!m_values[index])
        return std::unexpected(fmt::format("missing field `{}`", m_fields[index]));
    return m_values[index];
}

} // namespace hostwarden::wire

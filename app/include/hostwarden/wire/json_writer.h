#pragma once

// Writes the records that cross to the front end as compact JSON text, members in the order the writer calls
// them. Text rather than a JSON value on purpose: the default JSON value sorts object keys, and doubles need the
// shortest form that still reads back ("10.0", "1e21", a float's own digits), which no JSON value prints.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::wire {

/// Appends JSON text; commas are placed by the writer. A double that is not finite is written as null.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    /// The next value is this member's.
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool value);
    JsonWriter& string(std::string_view value);
    JsonWriter& integer(std::uint64_t value);
    JsonWriter& f64(double value);
    JsonWriter& f32(float value);

    JsonWriter& optional_string(std::optional<std::string> const& value);
    JsonWriter& optional_integer(std::optional<std::uint32_t> value);
    JsonWriter& optional_f64(std::optional<double> value);
    JsonWriter& strings(std::span<std::string const> values);
    /// Pre-written JSON text of one value, as it is.
    JsonWriter& raw(std::string_view json);

    std::string const& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    std::string m_out;
    std::vector<bool> m_first; // One per open container: no member written yet.
    bool m_after_key { false };
};

/// The shortest text that reads back to the same double, a whole value keeping ".0"; "null" when not finite.
std::string format_f64(double value);
/// The same for a single-precision value, with its own shortest digits (0.1f is "0.1").
std::string format_f32(float value);
/// A double as the reader's failure texts show it: plain decimal digits, never an exponent, ".0" when whole.
std::string display_f64(double value);

/// Writes a list of records with `write(JsonWriter&, Record const&)`.
template<typename Record, typename Write>
void write_array(JsonWriter& out, std::span<Record const> records, Write write)
{
    out.begin_array();
    for (auto const& record : records)
        write(out, record);
    out.end_array();
}

} // namespace hostwarden::wire

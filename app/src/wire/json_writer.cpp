#include <hostwarden/wire/json_writer.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hostwarden::wire {

namespace {

// The shortest round-trip digits of a value and the power of ten of its first digit.
struct Digits {
    bool negative { false };
    std::string digits;
    int exponent { 0 }; // value = 0.d1d2d3… × 10^(exponent + 1)
};

template<typename Float>
Digits digits_of(Float value)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    assert(ec == std::errc {});
    std::string_view text { buffer, static_cast<std::size_t>(end - buffer) };
    Digits out;
    if (text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.')
            out.digits += c;
    out.exponent = std::atoi(std::string { text.substr(e + 1) }.c_str());
    return out;
}

// Decimal layout of the shortest digits: plain up to `max_integer_digits` before the point and four zeros after
// it, otherwise "d.ddde<exp>" (the exponent without a plus sign).
std::string layout(Digits const& d, int max_integer_digits)
{
    std::string out = d.negative ? "-" : "";
    int length = static_cast<int>(d.digits.size());
    int point = d.exponent + 1; // Digits before the decimal point.
    if (point >= length && point <= max_integer_digits) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= max_integer_digits) {
        out += d.digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else {
        out += d.digits.front();
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += fmt::format("e{}", d.exponent);
    }
    return out;
}

} // namespace

std::string format_f64(double value)
{
    if (!std::isfinite(value))
        return "null";
    // A whole value below 10^15 (every time stamp and size) is its integer digits and ".0", as the layout would
    // write it; -0.0 keeps its sign through the layout.
    if (value == std::trunc(value) && std::abs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
        assert(ec == std::errc {});
        std::string out { buffer, end };
        out += ".0";
        return out;
    }
    return layout(digits_of(value), 16);
}

std::string format_f32(float value)
{
    if (!std::isfinite(value))
        return "null";
    return layout(digits_of(value), 13);
}

std::string display_f64(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    auto d = digits_of(value);
    std::string out = d.negative ? "-" : "";
    int length = static_cast<int>(d.digits.size());
    int point = d.exponent + 1;
    if (point >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(point)) + "." + d.digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    }
    return out;
}

void JsonWriter::before_value()
{
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            m_out += ',';
        m_first.back() = false;
    }
}

JsonWriter& JsonWriter::begin_object()
{
    before_value();
    m_out += '{';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    assert(!m_first.empty() && !m_after_key);
    m_first.pop_back();
    m_out += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    assert(!m_first.empty() && !m_after_key);
    m_first.pop_back();
    m_out += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    assert(!m_after_key);
    string(name);
    m_out += ':';
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::null()
{
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value)
{
    before_value();
    // Printable ASCII without a quote or a backslash is its own JSON text: the common case (every key, ids,
    // level words) is appended as it is, which is what the full escaper below would write for it.
    bool const plain = std::all_of(value.begin(), value.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        m_out += '"';
        m_out += value;
        m_out += '"';
        return *this;
    }
    // NB: texts from the machine (paths, server names) may hold bytes that are not UTF-8; they are replaced so
    // that an answer is always valid JSON.
    m_out += nlohmann::json(std::string { value }).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
}

JsonWriter& JsonWriter::integer(std::uint64_t value)
{
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(ec == std::errc {});
    m_out.append(buffer, end);
    return *this;
}

JsonWriter& JsonWriter::f64(double value)
{
    before_value();
    m_out += format_f64(value);
    return *this;
}

JsonWriter& JsonWriter::f32(float value)
{
    before_value();
    m_out += format_f32(value);
    return *this;
}

JsonWriter& JsonWriter::optional_string(std::optional<std::string> const& value) { return value ? string(*value) : null(); }

JsonWriter& JsonWriter::optional_integer(std::optional<std::uint32_t> value) { return value ? integer(*value) : null(); }

JsonWriter& JsonWriter::optional_f64(std::optional<double> value) { return value ? f64(*value) : null(); }

JsonWriter& JsonWriter::strings(std::span<std::string const> values)
{
    begin_array();
    for (auto const& value : values)
        string(value);
    return end_array();
}

JsonWriter& JsonWriter::raw(std::string_view json)
{
    before_value();
    m_out += json;
    return *this;
}

} // namespace hostwarden::wire

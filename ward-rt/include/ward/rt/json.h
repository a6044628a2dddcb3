#pragma once

// JSON values are nlohmann::json, whose objects print their keys in ascending byte order; ordered_json keeps
// declaration order. This header adds the strict reading the records need: a parser that can refuse duplicate
// keys and trailing text, and readers that tell integers from floats and check ranges.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <fmt/format.h>
#include <ward/rt/error.h>

namespace ward::rt::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class Duplicates { Allow, Refuse };

/// Parses one whole JSON document. Trailing text is refused; with Duplicates::Refuse an object that names a key
/// twice is refused too.
ErrorOr<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

/// True for a JSON integer (signed or unsigned); 1.0 is a float, not an integer.
inline bool is_integer(Json const& value) { return value.is_number_integer(); }

/// The value as an integer of type T within [min, max], or an error naming `what`.
template<typename T>
ErrorOr<T> to_integer(Json const& value, std::string_view what, T min = std::numeric_limits<T>::min(),
                      T max = std::numeric_limits<T>::max());

/// Reads the members of one object by exact name, with errors that name the member's path ("ports.game").
class ObjectReader {
public:
    /// `path` is the object's own path ("" for the document), used as a prefix in error texts.
    ObjectReader(Json const& object, std::string path = {});

    /// Fails unless the value is an object.
    static ErrorOr<ObjectReader> of(Json const& value, std::string path = {});

    bool has(std::string_view key) const;
    /// Present and not null.
    bool has_value(std::string_view key) const;
    Json const* find(std::string_view key) const;
    std::string path_of(std::string_view key) const;

    ErrorOr<std::string> string(std::string_view key) const;
    ErrorOr<bool> boolean(std::string_view key) const;
    template<typename T>
    ErrorOr<T> integer(std::string_view key, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) const;
    ErrorOr<double> number(std::string_view key) const;
    ErrorOr<ObjectReader> object(std::string_view key) const;
    ErrorOr<Json const*> array(std::string_view key) const;

    // Absent keys give the fallback; null is refused unless the reader says "nullable".
    ErrorOr<std::string> string_or(std::string_view key, std::string fallback) const;
    ErrorOr<bool> boolean_or(std::string_view key, bool fallback) const;
    template<typename T>
    ErrorOr<T> integer_or(std::string_view key, T fallback, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) const;

    // Absent or null give nothing.
    ErrorOr<std::optional<std::string>> nullable_string(std::string_view key) const;
    template<typename T>
    ErrorOr<std::optional<T>> nullable_integer(std::string_view key, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) const;

    Json const& value() const { return *m_object; }

private:
    ErrorOr<Json const*> required(std::string_view key) const;
    Error wrong_type(std::string_view key, std::string_view expected) const;

    Json const* m_object;
    std::string m_path;
};

// Text of a JSON value's type for error sentences: "a string", "a float", "null" …
std::string_view type_phrase(Json const& value);

template<typename T>
ErrorOr<T> to_integer(Json const& value, std::string_view what, T min, T max)
{
    if (!value.is_number_integer())
        return std::unexpected(Error::with_message(fmt::format("{} must be an integer, not {}.", what, type_phrase(value))));
    auto fits = [&](auto v) { return !std::cmp_less(v, min) && !std::cmp_greater(v, max); };
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (fits(v))
            return static_cast<T>(v);
    } else {
        auto v = value.get<std::int64_t>();
        if (fits(v))
            return static_cast<T>(v);
    }
    return std::unexpected(Error::with_message(fmt::format("{} must be an integer from {} to {}.", what, min, max)));
}

template<typename T>
ErrorOr<T> ObjectReader::integer(std::string_view key, T min, T max) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(std::move(value).error());
    // NB: g++ 12 at -O3 reports a false -Wrestrict in this concatenation (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    return to_integer<T>(**value, "\"" + path_of(key) + "\"", min, max);
#pragma GCC diagnostic pop
}

template<typename T>
ErrorOr<T> ObjectReader::integer_or(std::string_view key, T fallback, T min, T max) const
{
    if (!has(key))
        return fallback;
    return integer<T>(key, min, max);
}

template<typename T>
ErrorOr<std::optional<T>> ObjectReader::nullable_integer(std::string_view key, T min, T max) const
{
    if (!has_value(key))
        return std::optional<T> {};
    auto value = integer<T>(key, min, max);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<T> { *value };
}

} // namespace ward::rt::json

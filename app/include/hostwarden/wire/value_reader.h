#pragma once

// Reads records out of a command's parsed JSON arguments, with the reader's failure texts the front end's
// bindings expect ("missing field `name`", "invalid type: integer `5`, expected a string", "invalid length 2,
// expected struct X with 5 elements"). A record is read from an object by member name (unknown keys skipped) or
// from an array of its members in declaration order.

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::wire {

template<typename T>
using ReadResult = std::expected<T, std::string>;

/// "invalid type: <found>, expected <what>".
std::string invalid_type(nlohmann::json const& found, std::string_view expected);

ReadResult<std::string> read_string(nlohmann::json const&);
/// Why a text cannot be taken as a path: it holds a control character (U+0000 to U+001F, U+007F to U+009F). A NUL
/// would cut the path short where the system reads it, and the others hide what the path names. None when it can.
std::optional<std::string> path_text_problem(std::string_view text);
/// A string that `path_text_problem` accepts; every argument or member that names a file or folder reads with it.
ReadResult<std::string> read_path(nlohmann::json const&);
ReadResult<bool> read_bool(nlohmann::json const&);
/// An integer of 0 to `max` named `width` ("u8", "u16", "u32") in the failure texts.
ReadResult<std::uint64_t> read_unsigned(nlohmann::json const&, std::uint64_t max, std::string_view width);
template<typename T>
ReadResult<T> read_uint(nlohmann::json const& value, std::string_view width)
{
    auto n = read_unsigned(value, std::numeric_limits<T>::max(), width);
    if (!n)
        return std::unexpected(std::move(n).error());
    return static_cast<T>(*n);
}

/// Which forms a record may be given in: a record with a merged member reads from an object only.
enum class RecordForms { ObjectOrArray, ObjectOnly };

/// The members of one record, found by name or by position. `at(i)` is null for a member not given.
class RecordReader {
public:
    /// `fields` in declaration order; `required` is how many leading members an array must hold.
    static ReadResult<RecordReader> of(nlohmann::json const& value, std::string_view record, std::span<std::string_view const> fields,
        std::size_t required, RecordForms forms = RecordForms::ObjectOrArray);

    nlohmann::json const* at(std::size_t index) const { return m_values[index]; }
    bool from_array() const { return m_from_array; }
    /// The member's value, or "missing field `<name>`".
    ReadResult<nlohmann::json const*> required(std::size_t index) const;

private:
    std::vector<nlohmann::json const*> m_values;
    std::span<std::string_view const> m_fields;
    bool m_from_array { false };
};

/// A list of records read one by one with `read`; anything but an array is refused as "a sequence".
template<typename Read>
auto read_list(nlohmann::json const& value, Read read) -> ReadResult<std::vector<typename decltype(read(value))::value_type>>
{
    using Record = typename decltype(read(value))::value_type;
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<Record> out;
    out.reserve(value.size());
    for (auto const& element : value) {
        auto record = read(element);
        if (!record)
            return std::unexpected(std::move(record).error());
        out.push_back(std::move(*record));
    }
    return out;
}

} // namespace hostwarden::wire

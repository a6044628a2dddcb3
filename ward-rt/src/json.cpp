/*
 * Parses JSON text, optionally refusing repeated keys, and reads typed fields out of objects with
 * errors that name the field's full path. ObjectReader's typed getters go through required() for
 * presence, then check the type, then convert; the "or" and nullable variants settle absence first
 * and delegate the rest. Readers point into the parsed document instead of copying it, so the
 * document must outlive them and stay unmodified.
 */
#include <ward/rt/json.h>

#include <set>
#include <vector>

namespace ward::rt::json {

ErrorOr<Json> parse(std::string_view text, Duplicates duplicates)
{
    // One key set per object currently open, innermost last, so {"a":1,"b":{"a":2}} is accepted
    // while {"a":1,"a":2} is not.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;

    Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (duplicates == Duplicates::Allow)
            return true;
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // The first repeated key is the one kept for the message, however many follow.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        // True keeps the element. Parsing goes on after a duplicate, so a syntax error further
        // along is reported in its place.
        return true;
    };

    try {
        // NB: nlohmann keeps the last of duplicate keys; the callback sees every key, so it can refuse them.
        auto value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        if (duplicate)
            return std::unexpected(Error::with_message(fmt::format("The JSON text names the key \"{}\" more than once.", *duplicate)));
        return value;
    } catch (Json::exception const& error) {
        return std::unexpected(Error::with_message(fmt::format("The JSON text is not valid: {}.", error.what())));
    }
}

// The phrases carry their article because they are placed straight after "not" in the error
// messages.
std::string_view type_phrase(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a float";
    default: return "an unknown value";
    }
}

ObjectReader::ObjectReader(Json const& object, std::string path)
    : m_object(&object)
    , m_path(std::move(path))
{
}

// Checks the type before building a reader, which the constructor does not do. An empty path
// stands for the top level and is worded as "The document".
ErrorOr<ObjectReader> ObjectReader::of(Json const& value, std::string path)
{
    if (!value.is_object()) {
        auto what = path.empty() ? std::string { "The document" } : "\"" + path + "\"";
        return std::unexpected(Error::with_message(fmt::format("{} must be an object, not {}.", what, type_phrase(value))));
    }
    return ObjectReader { value, std::move(path) };
}

// Key "port" under path "server" gives "server.port"; at the top level the key stands alone.
std::string ObjectReader::path_of(std::string_view key) const
{
    return m_path.empty() ? std::string { key } : m_path + "." + std::string { key };
}

// A key holding null still gives a non-null pointer; nullptr means the key is absent. has() and
// has_value() differ on exactly this point.
Json const* ObjectReader::find(std::string_view key) const
{
    if (!m_object->is_object())
        return nullptr;
    auto it = m_object->find(key);
    return it == m_object->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

bool ObjectReader::has_value(std::string_view key) const
{
    auto const* value = find(key);
    return value && !value->is_null();
}

ErrorOr<Json const*> ObjectReader::required(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::unexpected(Error::with_message(fmt::format("The field \"{}\" is missing.", path_of(key))));
    return value;
}

// The key must be present, because the result of find() is dereferenced unchecked. The getters
// ensure this by calling required() first.
Error ObjectReader::wrong_type(std::string_view key, std::string_view expected) const
{
    return Error::with_message(fmt::format("\"{}\" must be {}, not {}.", path_of(key), expected, type_phrase(*find(key))));
}

ErrorOr<std::string> ObjectReader::string(std::string_view key) const
{
    auto value = TRY(required(key));
    if (!value->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return value->get<std::string>();
}

ErrorOr<bool> ObjectReader::boolean(std::string_view key) const
{
    auto value = TRY(required(key));
    if (!value->is_boolean())
        return std::unexpected(wrong_type(key, "a boolean"));
    return value->get<bool>();
}

// Integers are accepted as well and converted, so those beyond 2^53 may lose precision.
ErrorOr<double> ObjectReader::number(std::string_view key) const
{
    auto value = TRY(required(key));
    if (!value->is_number())
        return std::unexpected(wrong_type(key, "a number"));
    return value->get<double>();
}

ErrorOr<ObjectReader> ObjectReader::object(std::string_view key) const
{
    auto value = TRY(required(key));
    if (!value->is_object())
        return std::unexpected(wrong_type(key, "an object"));
    // The child reader carries the extended path, so errors from nested fields name the whole
    // route to them.
    return ObjectReader { *value, path_of(key) };
}

// The pointer refers into the document and shares its lifetime. Elements are left for the caller
// to check.
ErrorOr<Json const*> ObjectReader::array(std::string_view key) const
{
    auto value = TRY(required(key));
    if (!value->is_array())
        return std::unexpected(wrong_type(key, "an array"));
    return value;
}

// The fallback covers an absent key only: an explicit null or another wrong type is still an
// error, as it is in boolean_or.
ErrorOr<std::string> ObjectReader::string_or(std::string_view key, std::string fallback) const
{
    if (!has(key))
        return fallback;
    return string(key);
}

ErrorOr<bool> ObjectReader::boolean_or(std::string_view key, bool fallback) const
{
    if (!has(key))
        return fallback;
    return boolean(key);
}

// Absent and null both give an empty optional, but a value of another type, such as 5, is an error
// and not treated as missing.
ErrorOr<std::optional<std::string>> ObjectReader::nullable_string(std::string_view key) const
{
    if (!has_value(key))
        return std::optional<std::string> {};
    return std::optional<std::string> { TRY(string(key)) };
}

} // namespace ward::rt::json

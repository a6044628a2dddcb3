/*
 * Reads the signed release document and compares JSON values strictly. Both forms of the document,
 * object and array, pass through from_parts, which checks the types; the manifest may be any JSON
 * value. Parsing neither checks a signature nor calls same_json, so both remain the caller's task.
 */
#include <ward/tansy/signed_release.h>

namespace ward::tansy {

namespace {

using rt::json::Json;

// A null pointer stands for a missing member. The manifest is copied, so the result outlives the
// parsed document; a counter of -1 or 6.0 is refused.
std::optional<SignedRelease> from_parts(Json const* channel, Json const* manifest, Json const* counter)
{
    if (!channel || !manifest || !counter || !channel->is_string() || !counter->is_number_unsigned())
        return std::nullopt;
    return SignedRelease { channel->get<std::string>(), *manifest, counter->get<std::uint64_t>() };
}

Json const* member(Json const& object, char const* key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_integer_kind(Json const& value) { return value.is_number_integer(); }

} // namespace

std::optional<SignedRelease> parse_signed_release(std::string_view bytes)
{
    auto parsed = rt::json::parse(bytes, rt::json::Duplicates::Refuse);
    if (!parsed)
        return std::nullopt;
    if (parsed->is_object())
        return from_parts(member(*parsed, "channel"), member(*parsed, "manifest"), member(*parsed, "counter"));
    if (parsed->is_array() && parsed->size() == 3)
        return from_parts(&(*parsed)[0], &(*parsed)[1], &(*parsed)[2]);
    return std::nullopt;
}

// Descends by itself because nlohmann's own == treats 1 and 1.0 as equal, at any depth.
bool same_json(Json const& a, Json const& b)
{
    if (is_integer_kind(a) && is_integer_kind(b)) {
        // NB: nlohmann stores non-negative integers as unsigned and negative ones as signed.
        if (a.is_number_unsigned() != b.is_number_unsigned())
            return false;
        return a == b;
    }
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b proves the key sets equal; without this
        // check, extra keys in b would go unnoticed.
        if (a.size() != b.size())
            return false;
        for (auto const& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other))
                return false;
        }
        return true;
    }
    // Left over are strings, booleans, nulls and pairs of floats.
    return a == b;
}

} // namespace ward::tansy

/*
 * Turns the arguments of one IPC command call into typed C++ values, or into an error text for the
 * caller. The readers are layered: a raw lookup separates an absent key from a present one, the
 * required readers turn absence into an error and then check the JSON type, and the optional
 * readers accept absence or null and pass anything else to the required reader. Path readers add a
 * text check on top of the string readers. Bad arguments come back as the error side of ArgResult,
 * so a command body has to test each result before using it.
 */
#include <charconv>
#include <fmt/format.h>
#include <hostwarden/commands/invocation.h>
#include <hostwarden/wire/value_reader.h>

namespace hostwarden::commands {

namespace {

// The error text at the end of channel() spells this prefix out again, so the two must be changed
// together.
constexpr std::string_view channel_prefix = "__CHANNEL__:";

} // namespace

// Words a value for the "invalid type" messages. Scalars show their content, arrays and objects
// only their kind: 3 gives "integer `3`" and [1,2] gives "sequence".
std::string describe_json_value(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        // dump() keeps the decimal part of a whole float, so 2.0 is shown as `2.0` and can be told
        // from the integer 2.
        return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
        // dump() adds the quotes and escapes. Its default error handler throws on invalid UTF-8;
        // `replace` puts in the replacement character instead, so building an error message does
        // not itself fail on a bad string.
        return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Invocation::Invocation(std::string command, Payload args, std::shared_ptr<WindowLink> window, std::shared_ptr<StateMap const> state)
    : m_command(std::move(command))
    , m_args(std::move(args))
    , m_window(std::move(window))
    , m_state(std::move(state))
{
}

std::string Invocation::invalid(std::string_view key, std::string_view reason) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

std::string Invocation::missing(std::string_view key) const
{
    // The command and key appear twice in the result: key `id` of command `x` gives "invalid args
    // `id` for command `x`: command x missing required key id".
    return invalid(key, fmt::format("command {} missing required key {}", m_command, key));
}

std::string Invocation::not_managed(std::string_view key) const
{
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                       key, m_command);
}

// Has three outcomes: an error for a bytes payload, a null pointer when the JSON is not an object
// or lacks the key, and otherwise a pointer to the value. The pointer borrows from m_args, so it
// must not outlive this Invocation. A key whose value is JSON null counts as found.
ArgResult<nlohmann::json const*> Invocation::lookup(std::string_view key) const
{
    if (std::holds_alternative<Bytes>(m_args))
        return std::unexpected(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    auto const& args = std::get<nlohmann::json>(m_args);
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    if (it == args.end())
        return nullptr;
    return &*it;
}

// Turns the null pointer of lookup() into the missing-key error, so on success the pointer can be
// dereferenced. A present JSON null passes here and is then refused by the typed readers as a
// wrong type, not as a missing key.
ArgResult<nlohmann::json const*> Invocation::value(std::string_view key) const
{
    auto found = lookup(key);
    if (!found)
        return found;
    if (!*found)
        return std::unexpected(missing(key));
    return found;
}

ArgResult<std::string> Invocation::text(std::string_view key) const
{
    auto found = value(key);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (!(*found)->is_string())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(**found))));
    return (*found)->get<std::string>();
}

// The text is returned unchanged; the check can only refuse it. A missing key or a wrong type is
// reported by text() before the check runs.
ArgResult<std::string> Invocation::path(std::string_view key) const
{
    auto found = text(key);
    if (!found)
        return found;
    if (auto problem = wire::path_text_problem(*found))
        return std::unexpected(invalid(key, *problem));
    return found;
}

ArgResult<std::optional<std::string>> Invocation::optional_path(std::string_view key) const
{
    auto found = optional_text(key);
    // Covers both an error and an absent value. The second test must stay, because the check below
    // dereferences the inner optional.
    if (!found || !*found)
        return found;
    if (auto problem = wire::path_text_problem(**found))
        return std::unexpected(invalid(key, *problem));
    return found;
}

ArgResult<bool> Invocation::boolean(std::string_view key) const
{
    auto found = value(key);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (!(*found)->is_boolean())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(**found))));
    return (*found)->get<bool>();
}

// Accepts only integers from 0 to 4294967295. 4294967296 fails the range check, -1 takes the
// signed branch, and 3.0 is a float and so a wrong type, even though its value would fit.
ArgResult<std::uint32_t> Invocation::u32(std::string_view key) const
{
    auto found = value(key);
    if (!found)
        return std::unexpected(std::move(found).error());
    auto const& v = **found;
    // is_number_integer() is also true for unsigned values, so this test has to come first; in the
    // other order 5 would be refused.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 0xFFFF'FFFFull)
            return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer())
        return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>())));
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected u32", describe_json_value(v))));
}

// Takes integers as well as floats. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
ArgResult<double> Invocation::f64(std::string_view key) const
{
    auto found = value(key);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (!(*found)->is_number())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected f64", describe_json_value(**found))));
    return (*found)->get<double>();
}

// `found` only decides whether there is something to read; `read` then looks the key up again and
// checks its type. A present value of the wrong type is therefore an error and not an empty
// optional.
template<typename T, typename Read>
static ArgResult<std::optional<T>> read_optional(Invocation const& invocation, ArgResult<nlohmann::json const*> found, std::string_view key, Read read)
{
    if (!found)
        return std::unexpected(std::move(found).error());
    // The pointer test comes first because is_null() needs a value to look at.
    if (!*found || (*found)->is_null())
        return std::optional<T> {};
    auto value = (invocation.*read)(key);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<T> { std::move(value).value() };
}

ArgResult<std::optional<std::string>> Invocation::optional_text(std::string_view key) const
{
    return read_optional<std::string>(*this, lookup(key), key, &Invocation::text);
}

ArgResult<std::optional<std::uint32_t>> Invocation::optional_u32(std::string_view key) const
{
    return read_optional<std::uint32_t>(*this, lookup(key), key, &Invocation::u32);
}

ArgResult<std::optional<double>> Invocation::optional_f64(std::string_view key) const
{
    return read_optional<double>(*this, lookup(key), key, &Invocation::f64);
}

// Reads "__CHANNEL__:7" as id 7 and ties the channel to the window this call came with.
ArgResult<Channel> Invocation::channel(std::string_view key) const
{
    auto found = value(key);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (!(*found)->is_string())
        return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(**found))));
    auto text = (*found)->get<std::string>();
    std::string_view rest = text;
    std::uint64_t id {};
    bool ok = rest.starts_with(channel_prefix);
    if (ok) {
        rest.remove_prefix(channel_prefix.size());
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        // The digits must fill the whole rest of the text. "12x" stops early, "-1" does not parse
        // as unsigned, and a number too big for 64 bits sets an error code; all three are refused.
        ok = !rest.empty() && ec == std::errc {} && end == rest.data() + rest.size();
    }
    if (!ok)
        return std::unexpected(fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text));
    return Channel { id, m_window };
}

} // namespace hostwarden::commands

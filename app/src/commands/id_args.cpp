#include <fmt/format.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/error/cmd_err.h>
#include <ward/rt/text.h>

namespace hostwarden::commands {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated form at `offset` of the whole text: positions are reported in the whole text, from 1.
std::string describe_hyphenated(std::string_view text, std::size_t offset)
{
    auto body = text.substr(offset, 36);
    for (std::size_t i = 0; i < body.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        char c = body[i];
        if (hyphen_place && c != '-')
            return fmt::format("invalid group layout: expected `-` at position {}, found `{}`", offset + i + 1, c);
        if (!hyphen_place && !is_hex(c))
            return fmt::format("invalid character: expected a hex digit at position {}, found `{}`", offset + i + 1, c);
    }
    return "invalid UUID";
}

std::string describe(std::string_view text)
{
    switch (text.size()) {
    case 32:
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!is_hex(text[i]))
                return fmt::format("invalid character: expected a hex digit at position {}, found `{}`", i + 1, text[i]);
        break;
    case 36:
        return describe_hyphenated(text, 0);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return "invalid braces: expected the hyphenated form between `{` and `}`";
        return describe_hyphenated(text, 1);
    case 45:
        if (!ward::rt::starts_with_ignoring_ascii_case(text, "urn:uuid:"))
            return "invalid prefix: expected `urn:uuid:` before the hyphenated form";
        return describe_hyphenated(text, 9);
    default:
        break;
    }
    return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size());
}

} // namespace

std::expected<ward::core::Uuid, std::string> read_uuid(std::string_view text)
{
    if (auto uuid = ward::core::Uuid::parse(text))
        return *uuid;
    return std::unexpected(describe(text));
}

std::expected<ward::core::Uuid, std::string> parse_uuid_arg(std::string_view context, std::string_view text)
{
    auto uuid = read_uuid(text);
    if (!uuid)
        return std::unexpected(error::to_cmd_err(context, uuid.error()));
    return *uuid;
}

std::expected<ward::core::InstanceId, std::string> parse_instance_id(std::string_view text)
{
    auto uuid = parse_uuid_arg("parse instance id", text);
    if (!uuid)
        return std::unexpected(std::move(uuid).error());
    return ward::core::InstanceId { *uuid };
}

} // namespace hostwarden::commands

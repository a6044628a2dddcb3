// Why a text is no UUID, in the words the parsers of ids answer with ("invalid length: …", "invalid character:
// …"): the reason a command's failure and a schedule row's violation carry.

#include <ward/core/model/uuid.h>

#include <fmt/format.h>
#include <ward/rt/text.h>

namespace ward::core {

namespace {

// The hyphenated form at `offset` of the whole text: positions are reported in the whole text, from 1.
std::string hyphenated_refusal(std::string_view text, std::size_t offset)
{
    auto body = text.substr(offset, 36);
    for (std::size_t i = 0; i < body.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        char c = body[i];
        if (hyphen_place && c != '-')
            return fmt::format("invalid group layout: expected `-` at position {}, found `{}`", offset + i + 1, c);
        if (!hyphen_place && rt::hex_digit_value(c) < 0)
            return fmt::format("invalid character: expected a hex digit at position {}, found `{}`", offset + i + 1, c);
    }
    return "invalid UUID";
}

std::string uuid_refusal(std::string_view text)
{
    switch (text.size()) {
    case 32:
        for (std::size_t i = 0; i < text.size(); ++i)
            if (rt::hex_digit_value(text[i]) < 0)
                return fmt::format("invalid character: expected a hex digit at position {}, found `{}`", i + 1, text[i]);
        break;
    case 36:
        return hyphenated_refusal(text, 0);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return "invalid braces: expected the hyphenated form between `{` and `}`";
        return hyphenated_refusal(text, 1);
    case 45:
        if (!rt::starts_with_ignoring_ascii_case(text, "urn:uuid:"))
            return "invalid prefix: expected `urn:uuid:` before the hyphenated form";
        return hyphenated_refusal(text, 9);
    default:
        break;
    }
    return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size());
}

} // namespace

std::expected<Uuid, std::string> Uuid::read(std::string_view text)
{
    if (auto uuid = parse(text))
        return *uuid;
    return std::unexpected(uuid_refusal(text));
}

} // namespace ward::core

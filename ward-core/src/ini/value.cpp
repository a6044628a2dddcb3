#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <ward/core/ini/value.h>
#include <ward/core/save/quote.h>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>

namespace ward::core::ini {

namespace {

constexpr std::string_view file_name = "PalWorldSettings.ini: ";

CoreError refuse(std::string sentence) { return CoreError::invalid_spec(std::string(file_name) + sentence); }

std::string float_text(double v) { return fmt::format("{:.6f}", v); }

std::optional<std::int64_t> canonical_int(std::string_view raw)
{
    std::string_view digits = raw;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::int64_t v = 0;
    std::string_view parse = raw.front() == '+' ? raw.substr(1) : raw;
    auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
    if (ec != std::errc {} || end != parse.data() + parse.size())
        return std::nullopt;
    if (std::to_string(v) != raw)
        return std::nullopt;
    return v;
}

std::optional<double> canonical_float(std::string_view raw)
{
    if (raw.empty())
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc {} || end != raw.data() + raw.size() || !std::isfinite(v))
        return std::nullopt;
    if (float_text(v) != raw)
        return std::nullopt;
    return v;
}

std::string shown(std::string_view text, bool redact) { return redact ? std::string("<redacted>") : quote_text(text); }

// The first character of `text` that is one of `forbidden`, as a quoted character.
std::optional<std::string> first_forbidden(std::string_view text, std::string_view forbidden)
{
    auto at = text.find_first_of(forbidden);
    if (at == std::string_view::npos)
        return std::nullopt;
    return quote_char(text.substr(at, 1));
}

} // namespace

bool is_unicode_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::size_t leading_space_bytes(std::string_view text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !is_unicode_space(static_cast<char32_t>(c)))
            break;
        at = next;
    }
    return static_cast<std::size_t>(at);
}

std::size_t trailing_space_bytes(std::string_view text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !is_unicode_space(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return text.size() - static_cast<std::size_t>(end);
}

bool is_blank(std::string_view text) { return leading_space_bytes(text) == text.size(); }

bool is_secret_setting_key(std::string_view key)
{
    return rt::equals_ignoring_ascii_case(key, "AdminPassword") || rt::equals_ignoring_ascii_case(key, "ServerPassword");
}

CoreErrorOr<void> check_quoted_value_end(std::string_view key, std::string_view text)
{
    if (!text.ends_with('\\'))
        return {};
    // The remedy comes first: the window cuts a failure at 240 characters.
    return fail(refuse(fmt::format("remove the backslash at the end of {} or put a character after it; the server reads it as escaping the closing "
                                   "quote, so later settings would join the value.",
        quote_text(key))));
}

CoreErrorOr<void> check_quoted_value_quotes(std::string_view key, std::string_view text)
{
    if (text.find('"') == std::string_view::npos)
        return {};
    // The remedy comes first: the window cuts a failure at 240 characters.
    return fail(refuse(fmt::format("keep the value of {} between one pair of double quotes, with no {} inside or after them: OptionSettings "
                                   "cannot carry a double quote within a text.",
        quote_text(key), quote_char("\""))));
}

CoreErrorOr<void> check_value_controls(std::string_view key, IniValue const& value)
{
    if (value.kind != IniValue::Kind::Quoted && value.kind != IniValue::Kind::Tuple && value.kind != IniValue::Kind::Bare)
        return {};
    for (std::size_t at = 0; at < value.text.size();) {
        char32_t const c = rt::utf8::decode_lossy(value.text, at);
        if (c != '\t' && rt::utf8::is_control(c))
            return fail(refuse(fmt::format("the value of {} contains the control character U+{:04X}, which cannot be represented in OptionSettings",
                                           quote_text(key), static_cast<std::uint32_t>(c))));
    }
    return {};
}

IniValue parse_ini_value(std::string_view raw)
{
    if (raw == "True")
        return IniValue::of_bool(true);
    if (raw == "False")
        return IniValue::of_bool(false);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        return IniValue::quoted(std::string(raw.substr(1, raw.size() - 2)));
    if (raw.size() >= 2 && raw.front() == '(' && raw.back() == ')')
        return IniValue::tuple(std::string(raw.substr(1, raw.size() - 2)));
    if (auto v = canonical_int(raw))
        return IniValue::of_int(*v);
    if (auto v = canonical_float(raw))
        return IniValue::of_float(*v);
    return IniValue::bare(std::string(raw));
}

CoreErrorOr<std::string> render_ini_value(IniValue const& value, bool redact)
{
    switch (value.kind) {
    case IniValue::Kind::Bool:
        return std::string(value.boolean ? "True" : "False");
    case IniValue::Kind::Int:
        return std::to_string(value.integer);
    case IniValue::Kind::Float:
        if (!std::isfinite(value.number)) {
            std::string printed = std::isnan(value.number) ? "NaN" : (value.number > 0 ? "inf" : "-inf");
            return fail(refuse(fmt::format("float setting value {} is not finite and cannot be written", printed)));
        }
        return float_text(value.number);
    case IniValue::Kind::Quoted:
        if (auto bad = first_forbidden(value.text, "\n\r\""))
            return fail(refuse(fmt::format("string setting value contains {}, which cannot be represented in OptionSettings", *bad)));
        return "\"" + value.text + "\"";
    case IniValue::Kind::Tuple: {
        if (auto bad = first_forbidden(value.text, "\n\r\""))
            return fail(refuse(fmt::format("tuple setting value contains {}, which cannot be represented in OptionSettings", *bad)));
        long depth = 0;
        for (char c : value.text) {
            depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
            if (depth < 0)
                break;
        }
        if (depth != 0)
            return fail(refuse(fmt::format("tuple setting value {} has unbalanced parentheses", shown(value.text, redact))));
        return "(" + value.text + ")";
    }
    case IniValue::Kind::Bare:
        if (auto bad = first_forbidden(value.text, "\n\r\"(),"))
            return fail(refuse(fmt::format("bare setting value {} contains {}; quote it or use a tuple instead", shown(value.text, redact), *bad)));
        if (!value.text.empty() && (leading_space_bytes(value.text) > 0 || trailing_space_bytes(value.text) > 0))
            return fail(refuse(fmt::format("bare setting value {} has leading or trailing whitespace", shown(value.text, redact))));
        return value.text;
    }
    return value.text;
}

} // namespace ward::core::ini

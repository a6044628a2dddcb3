#pragma once

// The typed view of one raw OptionSettings value, and how each kind is written back.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <ward/core/error/core_error.h>

namespace ward::core::ini {

/// One typed settings value: Bool, Int, Float, Quoted (text without its quotes), Tuple (text without its outer
/// parentheses) or Bare (the text as it stands).
struct IniValue {
    enum class Kind { Bool, Int, Float, Quoted, Tuple, Bare };

    Kind kind { Kind::Bare };
    bool boolean { false };
    std::int64_t integer { 0 };
    double number { 0 };
    std::string text;

    static IniValue of_bool(bool v) { return { Kind::Bool, v, 0, 0, {} }; }
    static IniValue of_int(std::int64_t v) { return { Kind::Int, false, v, 0, {} }; }
    static IniValue of_float(double v) { return { Kind::Float, false, 0, v, {} }; }
    static IniValue quoted(std::string v) { return { Kind::Quoted, false, 0, 0, std::move(v) }; }
    static IniValue tuple(std::string v) { return { Kind::Tuple, false, 0, 0, std::move(v) }; }
    static IniValue bare(std::string v) { return { Kind::Bare, false, 0, 0, std::move(v) }; }

    bool operator==(IniValue const&) const = default;
};

/// Classifies a raw value text (first matching rule: Bool, Quoted, Tuple, canonical Int, canonical six-decimal
/// Float, else Bare). Never fails.
IniValue parse_ini_value(std::string_view raw);

/// The text the file carries for this value, or the refusal (wrapped "PalWorldSettings.ini: …"). `redact` hides
/// the value's text in refusals (secret keys).
CoreErrorOr<std::string> render_ini_value(IniValue const& value, bool redact = false);

/// Refuses a text for `key` whose end the server would misread between quotes: it reads a backslash as an
/// escape, so one before the closing quote makes every key after this one part of its value.
CoreErrorOr<void> check_quoted_value_end(std::string_view key, std::string_view text);

/// Refuses a text for `key` that holds a double quote: the file carries a text between double quotes, so one
/// inside would end it early. Names the key, which the refusal of render_ini_value cannot.
CoreErrorOr<void> check_quoted_value_quotes(std::string_view key, std::string_view text);

/// Refuses a text for `key` that holds a control character other than a tab (C0, DEL or C1): the file would carry
/// it as a raw byte into the server's settings and into every program that shows them. Line feeds and carriage
/// returns are render_ini_value's to refuse first.
CoreErrorOr<void> check_value_controls(std::string_view key, IniValue const& value);

/// Unicode White_Space, for trimming and blank tests.
bool is_unicode_space(char32_t c);
/// Byte length of the leading / trailing Unicode white space of a UTF-8 text.
std::size_t leading_space_bytes(std::string_view text);
std::size_t trailing_space_bytes(std::string_view text);
bool is_blank(std::string_view text);

/// True for AdminPassword and ServerPassword, whole key, ASCII case-insensitive: their values never reach an
/// error text or a log line.
bool is_secret_setting_key(std::string_view key);

} // namespace ward::core::ini

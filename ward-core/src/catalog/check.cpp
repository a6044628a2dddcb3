// Typing the operator's edits and checking a settings document against the catalog.

#include <charconv>
#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <ward/core/catalog/check.h>

namespace ward::core::catalog {

namespace {

using ini::IniValue;

template<typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

constexpr double max_exact_integer = 9007199254740992.0; // 2^53: every integer up to it is exact as a double.

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

std::optional<std::int64_t> read_integer(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // NB: from_chars refuses a leading "+", which the reader accepts.
    std::string_view const parsed = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (ec != std::errc {} || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

std::optional<double> read_finite_decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    if (parsed.empty() || parsed.front() == '+' || (parsed.front() == '-' && text.front() == '+'))
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value, std::chars_format::general);
    if (ec != std::errc {} || end != parsed.data() + parsed.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

/// "(…)" whose parentheses balance and whose first one closes only at the end.
bool is_balanced_tuple(std::string_view text)
{
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
        if (depth == 0 && i + 1 != text.size())
            return false;
        if (depth < 0)
            return false;
    }
    return depth == 0;
}

bool kind_matches(IniValue const& value, ValueType type)
{
    using Kind = IniValue::Kind;
    switch (type) {
    case ValueType::Bool: return value.kind == Kind::Bool;
    case ValueType::Int: return value.kind == Kind::Int;
    case ValueType::Float:
        return value.kind == Kind::Float || (value.kind == Kind::Int && std::abs(static_cast<double>(value.integer)) <= max_exact_integer);
    case ValueType::String:
        // A bare 2024 or true in a text setting is still text: the server reads the setting as a string.
        return value.kind != Kind::Tuple;
    case ValueType::Tuple: return value.kind == Kind::Tuple;
    }
    return false;
}

std::optional<double> number_of(IniValue const& value)
{
    if (value.kind == IniValue::Kind::Int)
        return static_cast<double>(value.integer);
    if (value.kind == IniValue::Kind::Float)
        return value.number;
    return std::nullopt;
}

std::string shown_value(std::string_view key, std::string_view value) { return ini::is_secret_setting_key(key) ? std::string { redacted_value } : std::string { value }; }

std::string bound_or_none(std::optional<double> bound) { return bound ? fmt::format("Some({})", bound_text(*bound)) : std::string { "None" }; }

std::string joined(std::vector<std::string> const& words)
{
    std::string out;
    for (auto const& word : words)
        out += (out.empty() ? "" : ", ") + word;
    return out;
}

std::optional<CatalogViolation> check_entry(CatalogEntry const& entry, std::string const& raw)
{
    auto const value = ini::parse_ini_value(raw);
    if (!kind_matches(value, entry.value_type))
        return TypeMismatch { entry.key, entry.value_type, raw };
    if (entry.choices) {
        bool const text_like = value.kind == IniValue::Kind::Quoted || value.kind == IniValue::Kind::Bare;
        std::string const compared = text_like ? value.text : raw;
        for (auto const& choice : *entry.choices)
            if (choice == compared)
                return std::nullopt;
        return OutOfRange { entry.key, fmt::format("{} (allowed: {})", compared, joined(*entry.choices)), std::nullopt, std::nullopt };
    }
    auto const number = number_of(value);
    if (entry.range && number && ((entry.range->min && *number < *entry.range->min) || (entry.range->max && *number > *entry.range->max)))
        return OutOfRange { entry.key, raw, entry.range->min, entry.range->max };
    return std::nullopt;
}

} // namespace

ini::IniValue typed_value_for(std::string_view text, CatalogEntry const* entry)
{
    // The file's own form of a text ("\"My server\"", as settings_get shows it and the catalog writes defaults) is
    // that text: without this it would be quoted again, and a quote inside a value is refused.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.substr(1, text.size() - 2).find('"') == std::string_view::npos)
        return IniValue::quoted(std::string { text.substr(1, text.size() - 2) });
    if (entry && entry->value_type == ValueType::String)
        return IniValue::quoted(std::string { text });
    // A key the catalog does not know (a newer game build's) keeps a balanced parenthesised value as the tuple it
    // is, as a tuple key does: quoting it would change the setting.
    if ((!entry || entry->value_type == ValueType::Tuple) && is_balanced_tuple(text))
        return IniValue::tuple(std::string { text.substr(1, text.size() - 2) });
    if (equals_ignoring_ascii_case(text, "true"))
        return IniValue::of_bool(true);
    if (equals_ignoring_ascii_case(text, "false"))
        return IniValue::of_bool(false);
    if (auto integer = read_integer(text)) {
        if (entry && entry->value_type == ValueType::Float && std::abs(static_cast<double>(*integer)) <= max_exact_integer)
            return IniValue::of_float(static_cast<double>(*integer));
        return IniValue::of_int(*integer);
    }
    if (auto number = read_finite_decimal(text))
        return IniValue::of_float(*number);
    return IniValue::quoted(std::string { text });
}

std::optional<CatalogViolation> oversized_whole_number(std::string_view text, CatalogEntry const* entry)
{
    if (!entry || entry->value_type != ValueType::Int || read_integer(text))
        return std::nullopt;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (entry->range)
        return OutOfRange { entry->key, std::string { text }, entry->range->min, entry->range->max };
    return WholeNumberTooLarge { entry->key, std::string { text } };
}

bool blocks_save(CatalogViolation const& violation) { return !std::holds_alternative<NotInCatalog>(violation); }

std::string violation_text(CatalogViolation const& violation)
{
    return std::visit(Overloaded {
                          [](TypeMismatch const& v) { return fmt::format("{}: expected a {} value, got {}", v.key, value_type_title(v.expected), shown_value(v.key, v.raw)); },
                          [](OutOfRange const& v) {
                              return fmt::format("{}: {} is outside the allowed range ({}..={})", v.key, shown_value(v.key, v.value), bound_or_none(v.min), bound_or_none(v.max));
                          },
                          [](NotInCatalog const& v) { return fmt::format("{}: not in the settings catalog (will still be written)", v.key); },
                          [](WholeNumberTooLarge const& v) {
                              return fmt::format("{}: {} is outside the range a whole-number setting can hold ({}..={})", v.key, v.value,
                                  std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
                          },
                      },
        violation);
}

std::vector<CatalogViolation> check_document(ini::IniDoc const& doc, CatalogStore const& store)
{
    std::vector<CatalogViolation> findings;
    for (auto const& entry : store.entries) {
        auto const* held = ini::ini_doc_lookup(doc, entry.key);
        if (!held)
            continue;
        if (auto finding = check_entry(entry, held->value))
            findings.push_back(std::move(*finding));
    }
    for (auto const& held : doc.entries)
        if (!find_catalog_entry(store, held.key))
            findings.push_back(NotInCatalog { held.key });
    return findings;
}

std::string bound_text(double value)
{
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace ward::core::catalog

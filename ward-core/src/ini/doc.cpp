#include <charconv>
#include <fmt/format.h>
#include <unordered_set>
#include <ward/core/ini/doc.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>

namespace ward::core::ini {

namespace {

constexpr std::string_view doc_log_target = "ward_core::ini::doc";

bool is_key_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

std::unordered_map<std::string, std::size_t> build_key_index(std::vector<IniEntry> const& entries)
{
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [it, inserted] = index.try_emplace(entries[i].key, i);
        if (!inserted) {
            rt::log::warn(doc_log_target, "duplicate OptionSettings key; reads use the last occurrence and writes are refused until the file has only one",
                          { { "key", entries[i].key }, { "first_index", it->second }, { "duplicate_index", i } });
            it->second = i;
        }
    }
    return index;
}

std::vector<std::string> find_duplicate_keys(IniDoc const& doc)
{
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> reported;
    std::vector<std::string> duplicates;
    for (auto const& entry : doc.entries) {
        if (!seen.insert(entry.key).second && reported.insert(entry.key).second)
            duplicates.push_back(entry.key);
    }
    return duplicates;
}

std::string render_ini_document(IniDoc const& doc)
{
    std::string out;
    out.reserve(doc.leading.size() + doc.trailing.size() + 4096);
    out += doc.leading;
    out += doc.prefix;
    if (doc.entries.empty()) {
        out += doc.empty_body;
    } else {
        bool first = true;
        for (auto const& entry : doc.entries) {
            if (!first)
                out += ',';
            first = false;
            out += entry.lead;
            out += entry.key;
            out += entry.separator;
            out += entry.value;
            out += entry.tail;
        }
    }
    out += doc.suffix;
    out += doc.trailing;
    return out;
}

IniEntry const* ini_doc_lookup(IniDoc const& doc, std::string_view key)
{
    auto it = doc.index.find(std::string(key));
    if (it == doc.index.end() || it->second >= doc.entries.size())
        return nullptr;
    return &doc.entries[it->second];
}

std::optional<std::int64_t> ini_get_int(IniDoc const& doc, std::string_view key)
{
    auto const* entry = ini_doc_lookup(doc, key);
    if (!entry)
        return std::nullopt;
    std::string_view raw = entry->value;
    bool negative = false;
    if (!raw.empty() && (raw.front() == '+' || raw.front() == '-')) {
        negative = raw.front() == '-';
        raw.remove_prefix(1);
    }
    if (raw.empty())
        return std::nullopt;
    for (char c : raw)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Parse the magnitude wide enough for INT64_MIN, then apply the sign.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), magnitude);
    if (ec != std::errc {} || end != raw.data() + raw.size())
        return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
            return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> ini_get_str(IniDoc const& doc, std::string_view key)
{
    auto const* entry = ini_doc_lookup(doc, key);
    if (!entry)
        return std::nullopt;
    std::string_view raw = entry->value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        return std::string(raw.substr(1, raw.size() - 2));
    if (raw.starts_with('('))
        return std::nullopt;
    return std::string(raw);
}

std::optional<bool> ini_get_bool(IniDoc const& doc, std::string_view key)
{
    auto const* entry = ini_doc_lookup(doc, key);
    if (!entry)
        return std::nullopt;
    auto lower = rt::ascii_lowercase(entry->value);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    return std::nullopt;
}

CoreErrorOr<void> set_ini_value(IniDoc& doc, std::string_view key, IniValue const& value)
{
    if (value.kind == IniValue::Kind::Quoted)
        TRY_VOID(check_quoted_value_quotes(key, value.text));
    auto rendered = render_ini_value(value, is_secret_setting_key(key));
    if (!rendered)
        return fail(std::move(rendered).error());
    TRY_VOID(check_value_controls(key, value));
    if (value.kind == IniValue::Kind::Quoted)
        TRY_VOID(check_quoted_value_end(key, value.text));
    if (key.empty())
        return fail(CoreError::invalid_spec("PalWorldSettings.ini: setting key must not be empty"));
    for (std::size_t i = 0; i < key.size(); ++i)
        if (!is_key_character(key[i]))
            return fail(CoreError::invalid_spec(fmt::format("PalWorldSettings.ini: invalid character {} in setting key {}",
                                                              quote_char(utf8_character_at(key, i)), quote_text(key))));

    if (auto it = doc.index.find(std::string(key)); it != doc.index.end() && it->second < doc.entries.size()) {
        auto& entry = doc.entries[it->second];
        entry.value = std::move(*rendered);
        entry.span.reset();
        return {};
    }
    IniEntry entry;
    entry.lead = std::move(doc.empty_body);
    doc.empty_body.clear();
    entry.key = std::string(key);
    // NB: g++ 12 at -O3 reports a false -Wrestrict in this string assignment (GCC PR 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    entry.separator = "=";
#pragma GCC diagnostic pop
    entry.value = std::move(*rendered);
    doc.entries.push_back(std::move(entry));
    doc.index[std::string(key)] = doc.entries.size() - 1;
    rt::log::debug(doc_log_target, "appending OptionSettings key that was absent from the file", { { "key", key } });
    return {};
}

IniDoc clone_ini_document(IniDoc const& doc) { return doc; }

} // namespace ward::core::ini

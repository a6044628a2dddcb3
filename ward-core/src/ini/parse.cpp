// Parsing PalWorldSettings.ini into its lossless document. Anything whose shape is doubtful is refused with the
// byte offset where the doubt begins; nothing is guessed.

#include <fmt/format.h>
#include <optional>
#include <ward/core/ini/doc.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include "ini/scan.h"
#include <ward/rt/text.h>

namespace ward::core::ini {

namespace {

constexpr std::string_view parse_log_target = "ward_core::ini::parse";

CoreError refuse_at(std::string const& sentence, std::size_t offset)
{
    return CoreError::invalid_spec(fmt::format("PalWorldSettings.ini: {} at byte offset {}", sentence, offset));
}

struct Line {
    std::size_t start { 0 };
    std::size_t end { 0 }; // One past its "\n", or the end of the text.
};

bool is_option_settings_line(std::string_view line)
{
    constexpr std::string_view name = "OptionSettings";
    std::string_view rest = line.substr(leading_space_bytes(line));
    if (!rt::starts_with_ignoring_ascii_case(rest, name))
        return false;
    rest.remove_prefix(name.size());
    rest.remove_prefix(leading_space_bytes(rest));
    return !rest.empty() && rest.front() == '=';
}

std::optional<Line> find_option_settings_line(std::string_view text, std::size_t from)
{
    std::size_t start = from;
    while (start < text.size()) {
        auto newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        if (is_option_settings_line(text.substr(start, end - start)))
            return Line { start, end };
        start = end;
    }
    return std::nullopt;
}

std::string shown_value(std::string_view key, std::string_view value)
{
    return is_secret_setting_key(key) ? std::string("<redacted>") : quote_text(value);
}

CoreErrorOr<IniEntry> parse_ini_entry(std::string_view piece, std::size_t offset)
{
    auto equals = find_top_level(piece, '=');
    if (equals == std::string_view::npos)
        return fail(refuse_at(fmt::format("OptionSettings entry {} has no `=` separator", quote_text(piece)), offset));

    std::string_view before = piece.substr(0, equals);
    std::size_t lead_length = leading_space_bytes(before);
    if (lead_length == before.size())
        return fail(refuse_at("OptionSettings entry has an empty key", offset));
    std::size_t key_end = before.size() - trailing_space_bytes(before);
    std::string_view key = before.substr(lead_length, key_end - lead_length);
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return fail(refuse_at(fmt::format("invalid character {} in OptionSettings key {}",
                                                    quote_char(utf8_character_at(key, i)), quote_text(key)),
                                        offset + lead_length));
    }

    std::string_view after = piece.substr(equals + 1);
    std::size_t value_lead = leading_space_bytes(after);
    std::size_t value_end = value_lead == after.size() ? after.size() : after.size() - trailing_space_bytes(after);
    std::string_view value = after.substr(value_lead, value_end - value_lead);
    std::size_t value_offset = offset + equals + 1 + value_lead;

    auto const shown = [&] { return shown_value(key, value); };
    if (!value.empty()) {
        if (value.front() == '"') {
            if (value.size() < 2 || value.back() != '"')
                return fail(refuse_at(fmt::format("quoted setting value {} is not terminated by a `\"`", shown()), value_offset));
            if (value.substr(1, value.size() - 2).find('"') != std::string_view::npos)
                return fail(refuse_at(fmt::format("quoted setting value {} contains an embedded `\"`; Hostwarden will not guess an escaping scheme the server may not honour", shown()), value_offset));
        } else if (value.find('"') != std::string_view::npos) {
            return fail(refuse_at(fmt::format("unquoted setting value {} contains a `\"`", shown()), value_offset));
        } else if (value.front() == '(') {
            auto close = find_list_close(value, 1);
            if (!close.closed)
                return fail(refuse_at("unbalanced parentheses in OptionSettings — the line ends before the closing `)`", value_offset + value.size()));
            if (close.close + 1 != value.size())
                return fail(refuse_at(fmt::format("unexpected text after the tuple in setting value {}", shown()), value_offset + close.close + 1));
        } else if (auto stray = value.find_first_of("()"); stray != std::string_view::npos) {
            return fail(refuse_at(fmt::format("unquoted setting value {} contains a stray {}", shown(), quote_char(value.substr(stray, 1))), value_offset));
        }
    }

    IniEntry entry;
    entry.span = std::pair { value_offset, value_offset + value.size() };
    entry.value = std::string(value);
    entry.lead = std::string(before.substr(0, lead_length));
    entry.key = std::string(key);
    entry.separator = std::string(before.substr(key_end)) + "=" + std::string(after.substr(0, value_lead));
    entry.tail = std::string(after.substr(value_end));
    return entry;
}

} // namespace

CoreErrorOr<IniDoc> parse_settings_ini(std::string_view text)
{
    auto found = find_option_settings_line(text, 0);
    if (!found)
        return fail(CoreError::invalid_spec("PalWorldSettings.ini: no `OptionSettings=(…)` line found — refusing to treat this as an empty settings file"));

    std::string_view line = text.substr(found->start, found->end - found->start);
    std::size_t ending = 0;
    if (line.size() >= 2 && line.ends_with("\r\n"))
        ending = 2;
    else if (line.ends_with('\n'))
        ending = 1;
    std::string_view content = line.substr(0, line.size() - ending);
    std::size_t const base = found->start;

    std::size_t equals = content.find('=');
    std::size_t open = content.find('(', equals + 1);
    if (open == std::string_view::npos)
        return fail(refuse_at("OptionSettings value is not a parenthesized list — refusing to guess its meaning", base + equals + 1));
    std::string_view between = content.substr(equals + 1, open - equals - 1);
    if (!is_blank(between))
        return fail(refuse_at(fmt::format("unexpected text {} between `OptionSettings=` and `(`", quote_text(between)), base + equals + 1));

    auto close = find_list_close(content, open + 1);
    if (!close.closed) {
        if (close.in_quotes)
            return fail(refuse_at("unterminated quoted string in OptionSettings — the line ends inside a `\"`", base + close.last_quote));
        return fail(refuse_at("unbalanced parentheses in OptionSettings — the line ends before the closing `)`", base + content.size()));
    }

    IniDoc doc;
    doc.leading = std::string(text.substr(0, found->start));
    doc.prefix = std::string(content.substr(0, open + 1));
    doc.suffix = std::string(content.substr(close.close)) + std::string(line.substr(content.size()));
    doc.trailing = std::string(text.substr(found->end));
    std::string_view after_list = content.substr(close.close + 1);
    if (!is_blank(after_list))
        rt::log::warn(parse_log_target, "unexpected text after the OptionSettings list; preserving it verbatim", { { "trailing", after_list } });

    std::string_view body = content.substr(open + 1, close.close - open - 1);
    std::size_t body_offset = base + open + 1;
    if (is_blank(body)) {
        doc.empty_body = std::string(body);
    } else {
        std::size_t start = 0;
        while (true) {
            auto comma = find_top_level(body, ',', start);
            std::size_t end = comma == std::string_view::npos ? body.size() : comma;
            auto entry = parse_ini_entry(body.substr(start, end - start), body_offset + start);
            if (!entry)
                return fail(std::move(entry).error());
            doc.entries.push_back(std::move(*entry));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
    }

    if (auto second = find_option_settings_line(text, found->end))
        return fail(CoreError::invalid_spec(fmt::format(
            "PalWorldSettings.ini: a second `OptionSettings=` line starts at byte offset {}. Hostwarden will not read or edit a settings file that has more than one, because which of them the server honours has never been measured, so a save could report success and change nothing. Open the file in a text editor, keep the single `OptionSettings=` line you want the server to use — the later one is what a server that rewrote this file when it exited left behind — delete the other, and try again. Nothing has been written.",
            second->start)));

    doc.index = build_key_index(doc.entries);
    return doc;
}

} // namespace ward::core::ini

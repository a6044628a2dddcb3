/*
 * Extracts facts from the text that steamcmd prints: the public build number of one app, and short
 * excerpts for error messages. The build lookup first cuts the app's own block out of the
 * surrounding output, then hands only that slice to the KeyValues parser and walks down the nested
 * keys. The excerpt functions go through the transcript line by line, keep the last line that
 * qualifies and quote a limited part of it. The block slice is a view into the transcript, which
 * has to outlive it.
 */
#include <fmt/format.h>
#include <ward/rt/text.h>
#include <ward/steam/text.h>
#include <ward/steam/vdf/app_info.h>
#include <ward/steam/vdf/keyvalues.h>

namespace ward::steam {

namespace {

// The position just past a quoted string starting at `at` (which holds the opening quote), or npos at the end.
std::size_t skip_string(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

} // namespace

std::string_view cut_note(bool truncated)
{
    return truncated ? " (steamcmd printed more output than Hostwarden keeps; only the tail of its transcript was "
                       "captured, so the first errors it reported are not in the log)"
                     : "";
}

std::string last_line_tail(std::string_view transcript, bool truncated)
{
    std::string_view last;
    std::size_t start = 0;
    while (start < transcript.size()) {
        auto end = transcript.find('\n', start);
        auto line = transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // With CRLF line endings the split at '\n' leaves a '\r' behind, which would otherwise
        // show up in the quoted excerpt.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines never replace the candidate, so trailing newlines do not hide the last real
        // line.
        if (!trim(line).empty())
            last = line;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (last.empty() && trim(last).empty())
        return std::string { cut_note(truncated) };
    // The ellipsis is added only when the cut removed something; a line that fits is shown without
    // it.
    auto shown = first_chars(last, 512);
    return fmt::format("; last stdout line: {}{}{}", debug_quoted(shown), shown.size() < last.size() ? "…" : "", cut_note(truncated));
}

std::string error_line_tail(std::string_view transcript)
{
    constexpr std::string_view marker = "error!";
    std::string_view last;
    std::size_t start = 0;
    while (start < transcript.size()) {
        auto end = transcript.find('\n', start);
        auto line = trim(transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The line is already trimmed, so an indented "ERROR! ..." also matches. Each later match
        // replaces the earlier one.
        if (rt::starts_with_ignoring_ascii_case(line, marker))
            last = line;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (last.empty())
        return {};
    auto shown = first_chars(last, 512);
    return fmt::format("; steamcmd reported: {}{}", debug_quoted(shown), shown.size() < last.size() ? "…" : "");
}

// Returns the slice from the opening quote of the id to the brace that closes its block, so the
// result is itself a small KeyValues document with the id as its key.
SteamOr<std::string_view> find_app_block(std::string_view transcript, std::uint32_t appid)
{
    auto const needle = fmt::format("\"{}\"", appid);
    for (auto at = transcript.find(needle); at != std::string_view::npos; at = transcript.find(needle, at + 1)) {
        auto line_start = transcript.rfind('\n', at);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        // The id counts only as the first thing on its line. With appid 740, a line such as
        // "appid" "740" is passed over because other text precedes the match.
        if (!trim(transcript.substr(line_start, at - line_start)).empty())
            continue;
        // The first "{" after the needle outside a quoted string.
        std::size_t open = std::string_view::npos;
        // Quoted strings are skipped whole, so a brace inside a value is not taken for the start
        // of the block.
        for (std::size_t i = at + needle.size(); i < transcript.size();) {
            if (transcript[i] == '"') {
                i = skip_string(transcript, i);
                if (i == std::string_view::npos)
                    break;
                continue;
            }
            if (transcript[i] == '{') {
                open = i;
                break;
            }
            ++i;
        }
        if (open == std::string_view::npos)
            continue;
        // For "740" { "a" { } } the depth runs 1, 2, 1, 0 and the slice ends at the last brace.
        // The scan starts on an opening brace, so the depth is at least 1 before any decrement.
        std::size_t depth = 0;
        for (std::size_t i = open; i < transcript.size();) {
            char const c = transcript[i];
            if (c == '"') {
                i = skip_string(transcript, i);
                if (i == std::string_view::npos)
                    break;
                continue;
            }
            if (c == '{')
                ++depth;
            else if (c == '}' && --depth == 0)
                return transcript.substr(at, i + 1 - at);
            ++i;
        }
        // The first occurrence that has an opening brace decides the result: if its block never
        // closes, later occurrences are not tried.
        return steam_fail(SteamError::parse("app_info_print output has an unbalanced '{' block"));
    }
    return steam_fail(SteamError::parse(fmt::format("app_info_print output missing a \"{}\" block", appid)));
}

SteamOr<std::uint64_t> public_buildid(std::string_view transcript, std::uint32_t appid)
{
    auto block = find_app_block(transcript, appid);
    if (!block)
        return std::unexpected(std::move(block).error());
    auto document = parse_keyvalues(*block);
    if (!document)
        return std::unexpected(std::move(document).error());
    auto not_found = [] { return steam_fail(SteamError::parse("depots.branches.public.buildid not found in app_info_print output")); };
    if (document->empty())
        return not_found();
    // The slice starts with the quoted id, so the first entry is the app itself and its key needs
    // no second check.
    KvValue const* value = &document->front().value;
    // kv_get gives null both for a missing key and for a parent that is text, so either break in
    // the path ends in the same error.
    for (auto key : { "depots", "branches", "public", "buildid" }) {
        value = kv_get(*value, key);
        if (!value)
            return not_found();
    }
    if (!value->is_text())
        return not_found();
    // A buildid that is present but not a number gets its own error, which quotes the value.
    auto number = rt::parse_u64(value->text());
    if (!number)
        return steam_fail(SteamError::parse(fmt::format("invalid buildid value {}", debug_quoted(value->text()))));
    return *number;
}

} // namespace ward::steam

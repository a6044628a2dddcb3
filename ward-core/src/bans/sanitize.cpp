// The keys and texts of a ban row: control and direction characters never reach `bans.db`, so a row reads the
// same in the window as it was meant, and no key is a text nothing can name.

#include <ward/core/bans/ban_store.h>

#include <algorithm>
#include <ward/rt/log.h>
#include <ward/rt/utf8.h>

namespace ward::core::bans {

namespace {

constexpr std::string_view log_target = "ward_core::bans";

bool is_dropped(char32_t c)
{
    return rt::utf8::is_control(c) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::optional<char32_t> first_dropped_ban_character(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        auto const start = pos;
        auto const decoded = rt::utf8::decode(text, pos);
        if (!decoded && pos == start)
            ++pos;
        if (decoded && is_dropped(*decoded))
            return *decoded;
    }
    return std::nullopt;
}

std::size_t ban_field_length(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        auto const start = pos;
        if (!rt::utf8::decode(text, pos) && pos == start)
            ++pos;
    }
    return count;
}

std::string sanitize_ban_field(std::string_view field, std::string_view text, std::size_t max_chars)
{
    std::string kept;
    kept.reserve(std::min(text.size(), max_chars * 4));
    std::size_t original = 0;
    std::size_t stored = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto const start = pos;
        // NB: the texts come from JSON, so they are valid UTF-8; a stray byte counts as one character and is kept
        // as U+FFFD rather than passed on raw.
        auto const decoded = rt::utf8::decode(text, pos);
        char32_t const c = decoded.value_or(0xFFFD);
        if (!decoded && pos == start)
            ++pos;
        ++original;
        if (is_dropped(c) || stored == max_chars)
            continue;
        if (decoded)
            kept.append(text.substr(start, pos - start));
        else
            kept.append("\xEF\xBF\xBD");
        ++stored;
    }
    if (stored < original)
        rt::log::warn(log_target, "a ban field was trimmed before storage",
                      { { "field", field }, { "original_chars", original }, { "stored_chars", stored } });
    return kept;
}

CoreErrorOr<std::pair<std::string, std::string>> require_ban_keys(InstanceId instance, std::string_view userid)
{
    auto text = instance.text();
    auto id = sanitize_ban_field("userid", userid, userid_max_chars);
    if (text.empty() || id.empty())
        return fail(CoreError::metrics(std::string { empty_key_message }));
    return std::pair { std::move(text), std::move(id) };
}

} // namespace ward::core::bans

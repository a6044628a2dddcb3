/*
 * Makes text fit to show in messages by quoting it, escaping control characters and replacing
 * bytes that are not UTF-8. The quoting functions share one escaper that works byte by byte; that
 * leaves multi-byte characters whole, because all their bytes are 0x80 or above and pass
 * unchanged. The UTF-8 helpers rely on ICU's U8_NEXT, which moves the index on and gives a
 * negative value for a malformed sequence.
 */
#include <fmt/format.h>
#include <unicode/utf8.h>
#include <ward/core/save/quote.h>

namespace ward::core {

namespace {

void append_control_escaped(std::string& out, unsigned char c)
{
    switch (c) {
    case '\t':
        out += "\\t";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\n':
        out += "\\n";
        return;
    default:
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out += static_cast<char>(c);
    }
}

} // namespace

std::string quote_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else {
            append_control_escaped(out, static_cast<unsigned char>(ch));
        }
    }
    out += '"';
    return out;
}

// Leaves quotes and backslashes alone, so a real newline and a typed \n look the same in the
// result; quote_text keeps them apart.
std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        append_control_escaped(out, static_cast<unsigned char>(ch));
    return out;
}

std::string shown_path(std::filesystem::path const& path) { return escape_controls(lossy_utf8(path.native())); }

std::string quote_char(std::string_view utf8_character)
{
    std::string out = "'";
    for (char ch : utf8_character) {
        if (ch == '\'' || ch == '\\') {
            out += '\\';
            out += ch;
        } else {
            append_control_escaped(out, static_cast<unsigned char>(ch));
        }
    }
    out += '\'';
    return out;
}

std::string_view utf8_character_at(std::string_view text, std::size_t offset)
{
    if (offset >= text.size())
        return {};
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t index = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c);
    // A malformed byte is returned alone, so a caller that steps by the size moves on. Only an
    // offset at or past the end gives an empty view.
    if (c < 0)
        return text.substr(offset, 1);
    return text.substr(offset, static_cast<std::size_t>(index) - offset);
}

} // namespace ward::core

namespace ward::core {

bool is_valid_utf8(std::string_view bytes)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(data, at, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    auto length = static_cast<std::int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(data, at, length, c);
        // One U+FFFD stands for the whole malformed sequence just read, which can cover more than
        // one byte.
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    return out;
}

} // namespace ward::core

/*
 * Collects a body chunk by chunk up to a byte cap, then hands it out as valid UTF-8 together with
 * a flag telling whether anything was cut. Bytes stay raw until finish(), so a character split
 * between two chunks is still decoded whole.
 */
#include <algorithm>
#include <ward/rt/http/capped_body.h>

namespace ward::rt::http {

// With a cap of 10 and 8 bytes held, a chunk of 5 keeps 2, marks the body truncated and answers
// false, which on_body turns into the end of the transfer. A chunk that fills the cap exactly
// still answers true.
bool CappedBody::take(std::string_view chunk)
{
    if (m_truncated)
        return false;
    // The comparison keeps the unsigned subtraction from wrapping.
    auto room = m_bytes.size() < m_cap ? m_cap - m_bytes.size() : 0;
    auto kept = std::min(room, chunk.size());
    auto const* first = reinterpret_cast<std::byte const*>(chunk.data());
    m_bytes.insert(m_bytes.end(), first, first + kept);
    if (kept == chunk.size())
        return true;
    m_truncated = true;
    return false;
}

CappedText CappedBody::finish() const
{
    return { to_valid_utf8({ reinterpret_cast<char const*>(m_bytes.data()), m_bytes.size() }), m_truncated };
}

std::string to_valid_utf8(std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        // These bounds apply to the second byte alone; narrowing them shuts out overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Walk the continuation bytes; the first one out of range ends a maximal invalid subpart.
        std::size_t j = 1;
        for (; j < length && i + j < bytes.size(); ++j) {
            auto c = byte(i + j);
            auto lo = j == 1 ? low : static_cast<unsigned char>(0x80);
            auto hi = j == 1 ? high : static_cast<unsigned char>(0xBF);
            if (c < lo || c > hi)
                break;
        }
        if (j == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        // The offending byte is not consumed: E2 82 41 gives one replacement character, then "A".
        // As j is at least 1, the loop moves on.
        i += j;
    }
    return out;
}

} // namespace ward::rt::http

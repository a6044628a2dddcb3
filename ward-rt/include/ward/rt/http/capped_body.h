#pragma once

// Bounded reading of HTTP response bodies: at most `cap` bytes are kept, and the first chunk that does not fit
// ends the read, so a server that streams without end costs one cap of memory and no more waiting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ward::rt::http {

/// What was kept of a body, as valid UTF-8, and whether the rest was cut off.
struct CappedText {
    std::string text;
    bool truncated { false };

    bool operator==(CappedText const&) const = default;
};

/// Collects body chunks up to a cap; the exchange feeds it and stops reading when it says so.
class CappedBody {
public:
    explicit CappedBody(std::size_t cap = 0) : m_cap(cap) { }

    /// Appends what fits below the cap. False when the chunk did not fit whole: stop reading.
    bool take(std::string_view chunk);
    /// Marks the body as cut without keeping anything (a declared length over the cap).
    void refuse() { m_truncated = true; }

    bool truncated() const { return m_truncated; }
    std::size_t cap() const { return m_cap; }
    std::size_t size() const { return m_bytes.size(); }
    /// The kept bytes with every invalid UTF-8 sequence replaced by U+FFFD.
    CappedText finish() const;
    /// The kept bytes as they came.
    std::vector<std::byte> take_bytes() && { return std::move(m_bytes); }

private:
    std::size_t m_cap;
    std::vector<std::byte> m_bytes;
    bool m_truncated { false };
};

/// Replaces each invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart, as WHATWG decoders do).
std::string to_valid_utf8(std::string_view bytes);

} // namespace ward::rt::http

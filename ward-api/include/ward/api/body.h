#pragma once

// Bounded reading of HTTP response bodies: at most `cap` bytes are kept, and the first chunk that does not fit
// ends the read, so a server that streams without end costs one cap of memory and no more waiting.

#include <cstddef>
#include <string>
#include <string_view>

namespace ward::api {

inline constexpr std::size_t rest_body_cap = 1048576;
inline constexpr std::size_t webhook_body_cap = 65536;

/// What was kept of a body, as valid UTF-8, and whether the rest was cut off.
struct CappedText {
    std::string text;
    bool truncated { false };

    bool operator==(CappedText const&) const = default;
};

/// Collects body chunks up to a cap; the HTTP layer feeds it and stops reading when it says so.
class CappedBody {
public:
    explicit CappedBody(std::size_t cap) : m_cap(cap) { }

    /// Appends what fits below the cap. False when the chunk did not fit whole: stop reading.
    bool take(std::string_view chunk);
    bool truncated() const { return m_truncated; }
    /// The kept bytes with every invalid UTF-8 sequence replaced by U+FFFD.
    CappedText finish() const;

private:
    std::size_t m_cap;
    std::string m_bytes;
    bool m_truncated { false };
};

/// Replaces each invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart, as WHATWG decoders do).
std::string to_valid_utf8(std::string_view bytes);

/// The REST form of a kept body: cut bodies get "... (truncated at 1048576 bytes)" after the kept text.
std::string rest_body_text(CappedText const&);

} // namespace ward::api

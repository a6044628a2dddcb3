#pragma once

// Cuts a byte stream into lines: at most 65536 bytes each (longer ones are cut and marked), trailing CR and LF
// removed, invalid UTF-8 replaced by U+FFFD.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ward::proc {

inline constexpr std::size_t line_limit = 65536;

/// " …[truncated: line exceeded 65536 bytes]"
std::string truncation_mark();

/// Valid UTF-8 text of the bytes, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
/// Appends the valid UTF-8 text of the bytes to `out`.
void append_valid_utf8(std::string& out, std::string_view bytes);

/// Turns chunks of bytes into complete lines. A line is handed over as a view that is valid only during the call,
/// so that the common line (complete within one read, valid UTF-8) is never copied here.
class LineAssembler {
public:
    using OnLine = std::function<bool(std::string_view line)>; // Answers false to stop.

    /// Feeds bytes; calls `on_line` for every completed line. False when `on_line` asked to stop.
    bool feed(std::string_view bytes, OnLine const& on_line);
    /// The end of the stream: a line that received at least one byte is completed.
    bool finish(OnLine const& on_line);
    /// True while the start of a line split over reads is held.
    bool mid_line() const { return m_started; }

private:
    bool complete(std::string_view raw, OnLine const& on_line);

    std::string m_line; // The start of a line split over reads.
    std::string m_text; // Scratch for a line that needs repair or a mark; reused.
    bool m_started { false };
    bool m_truncated { false };
};

} // namespace ward::proc

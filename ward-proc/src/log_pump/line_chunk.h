#pragma once

// Lines of one stream carried from the pipe reader to the log writer together: their text back to back, each
// ended by a line feed, so that the writer appends a whole chunk to the log in one copy. Chunks are recycled, so
// the hot path allocates nothing per line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <ward/proc/log_pump/log_pump.h>

namespace ward::proc {

struct LineChunk {
    std::string text;                 // Every line followed by '\n'.
    std::vector<std::uint32_t> ends;  // The offset just past each line's '\n'.
    std::uint64_t weight { 0 };       // The source lines it stands for: its lines plus the counts of its gap notices.
    std::chrono::system_clock::time_point time; // When its latest line was completed.

    bool empty() const { return ends.empty(); }
    /// The memory it holds, which is what the hand-over bounds (its text alone would miss the offsets of many
    /// short lines and the room reserved in a chunk that holds little).
    std::size_t footprint() const { return text.capacity() + ends.capacity() * sizeof(std::uint32_t); }
    std::size_t lines() const { return ends.size(); }
    /// Line `i` without its line feed.
    std::string_view line(std::size_t i) const
    {
        auto begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view { text }.substr(begin, ends[i] - begin - 1);
    }
    void add(std::string_view line)
    {
        text.append(line);
        text.push_back('\n');
        ends.push_back(static_cast<std::uint32_t>(text.size()));
        weight += line_weight(line);
    }
    void clear()
    {
        text.clear();
        ends.clear();
        weight = 0;
    }
};

} // namespace ward::proc

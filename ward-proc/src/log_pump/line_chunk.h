#pragma once

// Lines of one stream carried from the pipe reader to the log writer together: their text back to back, each
// ended by a line feed, so that the writer appends a whole chunk to the log in one copy. Chunks are recycled, so
// the hot path allocates nothing per line. A gap notice is marked as one when it is added, so its count is never
// read back out of its text (a server may print a line that looks like one).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <ward/proc/log_pump/log_pump.h>
#include "log_pump/page_allocator.h"

namespace ward::proc {

struct LineChunk {
    using Text = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;
    Text text;                                                  // Every line followed by '\n'.
    std::vector<std::uint32_t, PageAllocator<std::uint32_t>> ends; // The offset just past each line's '\n'.
    std::uint64_t weight { 0 };       // The source lines it stands for: its lines plus the counts of its gap notices.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> notices; // Each gap notice's line index and count.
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
    /// The source lines line `i` stands for: a gap notice's count, otherwise 1.
    std::uint64_t line_weight(std::size_t i) const
    {
        for (auto const& [index, count] : notices)
            if (index == i)
                return count;
        return 1;
    }
    /// A line of the server's output, whatever its text.
    void add(std::string_view line)
    {
        append(line);
        weight += 1;
    }
    /// The notice of `count` dropped lines of `stream`, which stands for them.
    void add_gap_notice(std::uint64_t count, std::string_view stream)
    {
        notices.emplace_back(static_cast<std::uint32_t>(ends.size()), count);
        append(gap_notice(count, stream));
        weight += count;
    }
    void clear()
    {
        text.clear();
        ends.clear();
        notices.clear();
        weight = 0;
    }

private:
    void append(std::string_view line)
    {
        text.append(line);
        text.push_back('\n');
        ends.push_back(static_cast<std::uint32_t>(text.size()));
    }
};

} // namespace ward::proc

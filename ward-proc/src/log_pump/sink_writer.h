#pragma once

// The log writer's side of the sink: appends chunks, and keeps count of the source lines a failing sink could
// not take, so that a notice of them precedes the next line that reaches the log.

#include <chrono>
#include <cstdint>
#include <ward/proc/log_pump/server_log_sink.h>
#include "log_pump/line_chunk.h"

namespace ward::proc {

/// "[ward-proc] could not confirm <count> source line(s) reached disk before the sink recovered"
std::string unconfirmed_notice(std::uint64_t count);

class SinkWriter {
public:
    explicit SinkWriter(ServerLogSink& sink)
        : m_sink(sink)
    {
    }

    /// Appends every line of the chunk: in one copy when no rotation falls within it, otherwise line by line.
    void write(LineChunk const& chunk);
    /// Flushes the sink's buffer (the periodic tick).
    void flush();
    /// The end of the output: the retained notice, if any, and a last flush.
    void finish();

    std::uint64_t failed_sink_lines() const { return m_failed; }

private:
    bool note_failed_lines();
    void count_failed(std::uint64_t weight, ProcError const&, std::string_view message);

    ServerLogSink& m_sink;
    std::uint64_t m_failed { 0 };
    std::chrono::steady_clock::time_point m_last_warning {};
};

} // namespace ward::proc

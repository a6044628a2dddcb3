#pragma once

// The log writer's side of the sink: appends chunks, and keeps count of the source lines a failing sink could
// not take, so that a notice of them precedes the next line that reaches the log.

#include <chrono>
#include <cstdint>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/proc/log_pump/server_log_sink.h>
#include "log_pump/line_chunk.h"

namespace ward::proc {

/// "[ward-proc] could not confirm <count> source line(s) reached disk before the sink recovered"
std::string unconfirmed_notice(std::uint64_t count);

/// A failing sink (a full disk) is warned of once when it fails, then with a count at most once a period, and
/// once when a flush reaches the file again.
class SinkWriter {
public:
    explicit SinkWriter(ServerLogSink& sink, std::chrono::milliseconds warning_period = PumpTiming {}.sink_warning_period)
        : m_sink(sink)
        , m_warning_period(warning_period)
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
    void sink_failed(ProcError const&, std::string_view message);
    void sink_reached_the_file();
    void saw_flush(KeptText const&);

    ServerLogSink& m_sink;
    std::chrono::milliseconds m_warning_period;
    std::uint64_t m_failed { 0 };
    bool m_failing { false };
    std::uint64_t m_failures { 0 }; // Since the sink failed.
    std::uint64_t m_failures_since_warning { 0 };
    std::chrono::steady_clock::time_point m_last_warning {};
};

} // namespace ward::proc

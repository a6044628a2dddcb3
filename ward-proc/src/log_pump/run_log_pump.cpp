#include <fmt/format.h>
#include <limits>
#include <ward/rt/log.h>
#include "log_pump/pump_threads.h"
#include "log_pump/sink_writer.h"
#include "log_pump/saturating_add.h"
#include "log_targets.h"

namespace ward::proc {

std::string unconfirmed_notice(std::uint64_t count)
{
    return fmt::format("{} could not confirm {} source line(s) reached disk before the sink recovered", "[ward-proc]", count);
}

void SinkWriter::count_failed(std::uint64_t weight, ProcError const& error, std::string_view message)
{
    m_failed = saturating_add(m_failed, weight);
    sink_failed(error, message);
}

// A full disk fails every append and every flush tick for as long as it stays full: the first failure is warned
// of, the rest are counted and summed up at most once a period.
void SinkWriter::sink_failed(ProcError const& error, std::string_view message)
{
    auto const now = std::chrono::steady_clock::now();
    m_failures = saturating_add(m_failures, 1);
    if (!m_failing) {
        m_failing = true;
        m_failures = 1;
        m_failures_since_warning = 0;
        m_last_warning = now;
        rt::log::warn(pump_target, message, { { "error", proc_error_text(error) }, { "failed_sink_lines", m_failed } });
        return;
    }
    m_failures_since_warning = saturating_add(m_failures_since_warning, 1);
    if (now - m_last_warning < m_warning_period)
        return;
    m_last_warning = now;
    rt::log::warn(pump_target, "server log sink is still failing; its lines are counted and noted in server.log when it recovers",
        { { "error", proc_error_text(error) }, { "failures_since_last_warning", m_failures_since_warning }, { "failed_sink_lines", m_failed } });
    m_failures_since_warning = 0;
}

// Only a flush shows that bytes reach the file again: an append may land in the sink's buffer on a full disk.
void SinkWriter::sink_reached_the_file()
{
    if (!m_failing)
        return;
    m_failing = false;
    rt::log::warn(pump_target, "server log sink recovered; the lines it could not take are noted in server.log",
        { { "failures", m_failures }, { "failed_sink_lines", m_failed } });
}

// A kept append may have set off a flush of its own: its outcome tells as much as a tick's.
void SinkWriter::saw_flush(KeptText const& kept)
{
    if (!kept.flush)
        return;
    if (!*kept.flush)
        sink_failed(kept.flush->error(), "failed to flush the server log");
    else
        sink_reached_the_file();
}

// True when nothing is retained any more.
bool SinkWriter::note_failed_lines()
{
    if (m_failed == 0)
        return true;
    auto noted = m_sink.append_line(unconfirmed_notice(m_failed));
    if (!noted)
        return false;
    m_failed = 0;
    saw_flush(*noted);
    return true;
}

void SinkWriter::write(LineChunk const& chunk)
{
    if (!note_failed_lines()) {
        // One attempt per chunk: the whole chunk joins the retained count.
        count_failed(chunk.weight, ProcError::io("server log sink has not recovered", 0), "server log sink has not recovered; retaining its gap count");
        return;
    }
    if (m_sink.fits_without_rotation(chunk.text.size())) {
        if (auto appended = m_sink.append_lines(chunk.text); !appended)
            count_failed(chunk.weight, appended.error(), "failed to append a line to the server log; retaining its gap count");
        else
            saw_flush(*appended);
        return;
    }
    for (std::size_t i = 0; i < chunk.lines(); ++i) {
        auto line = chunk.line(i);
        if (!note_failed_lines()) {
            std::uint64_t rest = 0;
            for (auto j = i; j < chunk.lines(); ++j)
                rest = saturating_add(rest, chunk.line_weight(j));
            count_failed(rest, ProcError::io("server log sink has not recovered", 0), "server log sink has not recovered; retaining its gap count");
            return;
        }
        if (auto appended = m_sink.append_line(line); !appended)
            count_failed(chunk.line_weight(i), appended.error(), "failed to append a line to the server log; retaining its gap count");
        else
            saw_flush(*appended);
    }
}

void SinkWriter::flush()
{
    if (auto flushed = m_sink.flush(); !flushed)
        sink_failed(flushed.error(), "failed to flush the server log");
    else
        sink_reached_the_file();
}

void SinkWriter::finish()
{
    if (!note_failed_lines())
        rt::log::warn(pump_target, "server log ended before its retained sink-gap notice could be written", { { "failed_sink_lines", m_failed } });
    if (auto flushed = m_sink.flush(); !flushed)
        rt::log::warn(pump_target, "failed to flush the server log at end of stream", { { "error", proc_error_text(flushed.error()) } });
}

void write_log(LineHandOver& hand_over, OutputBroadcast broadcast, ServerLogSink sink, std::shared_ptr<rt::LatestSender<bool>> end_of_output,
    PumpTiming timing)
{
    SinkWriter writer { sink, timing.sink_warning_period };
    std::vector<LineChunk> batch;
    auto next_tick = std::chrono::steady_clock::now() + timing.flush_period;
    for (;;) {
        // The flush tick only counts while something is unflushed, so an idle server writes nothing.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (sink.unflushed() > 0)
            deadline = next_tick;
        auto taken = hand_over.take_all(batch, deadline);
        if (taken == LineHandOver::Taken::Ended)
            break;
        if (taken == LineHandOver::Taken::Chunks) {
            // Subscribers come first, so a slow disk never holds back the live view.
            if (broadcast && broadcast->receiver_count() > 0)
                for (auto const& chunk : batch)
                    for (std::size_t i = 0; i < chunk.lines(); ++i)
                        broadcast->send(LogLine { std::string { chunk.line(i) }, chunk.time });
            // Each chunk's room is given back as soon as it is written, so a long batch after a stall frees
            // the reader's slack as it goes rather than at its end.
            for (auto& chunk : batch) {
                writer.write(chunk);
                hand_over.recycle(chunk);
            }
            batch.clear();
        }
        // A steady stream never lets the wait run out, so the tick is also checked after each batch.
        auto now = std::chrono::steady_clock::now();
        if (sink.unflushed() > 0 && now >= next_tick) {
            writer.flush();
            // Missed ticks are delayed, not bunched.
            next_tick = now + timing.flush_period;
        }
    }
    writer.finish();
    broadcast.reset();
    if (end_of_output)
        end_of_output->set(true);
    sink.close();
}

} // namespace ward::proc

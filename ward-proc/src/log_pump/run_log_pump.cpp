#include <limits>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "ward_proc::log_pump";
// At most this many further lines are taken while on the blocking pool, so the flush tick is not starved.
constexpr std::size_t drain_limit = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string unconfirmed_notice(std::uint64_t count)
{
    return fmt::format("{} could not confirm {} source line(s) reached disk before the sink recovered", "[ward-proc]", count);
}

// The sink's side of the pump; runs on the blocking pool.
struct SinkWriter {
    ServerLogSink& sink;
    std::uint64_t failed_sink_lines { 0 };

    void write(LogLine const& line)
    {
        auto weight = line_weight(line.text);
        if (failed_sink_lines > 0) {
            if (auto noted = sink.append_line(unconfirmed_notice(failed_sink_lines)); !noted) {
                failed_sink_lines = saturating_add(failed_sink_lines, weight);
                rt::log::warn(target, "server log sink has not recovered; retaining its gap count",
                    { { "error", proc_error_text(noted.error()) }, { "failed_sink_lines", failed_sink_lines } });
                return;
            }
            failed_sink_lines = 0;
        }
        if (auto appended = sink.append_line(line.text); !appended) {
            failed_sink_lines = saturating_add(failed_sink_lines, weight);
            rt::log::warn(target, "failed to append a line to the server log; retaining its gap count",
                { { "error", proc_error_text(appended.error()) }, { "failed_sink_lines", failed_sink_lines } });
        }
    }

    void finish()
    {
        if (failed_sink_lines > 0)
            if (auto noted = sink.append_line(unconfirmed_notice(failed_sink_lines)); !noted)
                rt::log::warn(target, "server log ended before its retained sink-gap notice could be written",
                    { { "error", proc_error_text(noted.error()) }, { "failed_sink_lines", failed_sink_lines } });
        if (auto flushed = sink.flush(); !flushed)
            rt::log::warn(target, "failed to flush the server log at end of stream", { { "error", proc_error_text(flushed.error()) } });
    }
};

} // namespace

asio::awaitable<void> run_log_pump(rt::MailboxReceiver<LogLine> lines, OutputBroadcast broadcast, ServerLogSink sink,
    std::shared_ptr<rt::LatestSender<bool>> end_of_output, PumpTiming timing)
{
    SinkWriter writer { sink };
    auto next_tick = std::chrono::steady_clock::now() + timing.flush_period;
    std::vector<LogLine> batch;
    batch.reserve(log_channel_capacity);
    for (;;) {
        // The flush tick is only a source while something is unflushed, so an idle server writes nothing.
        rt::Deadline tick = sink.unflushed() > 0 ? rt::Deadline { next_tick } : rt::Deadline::never();
        auto ready = co_await rt::first_ready(lines, tick);
        if (!ready)
            break;
        if (*ready == 1) {
            auto flush = [&sink] {
                if (auto flushed = sink.flush(); !flushed)
                    rt::log::warn(target, "failed to flush the server log", { { "error", proc_error_text(flushed.error()) } });
            };
            co_await rt::on_blocking_pool(std::move(flush));
            // Missed ticks are delayed, not bunched.
            next_tick = std::chrono::steady_clock::now() + timing.flush_period;
            continue;
        }
        // Lines are written in batches, so that one trip to the blocking pool carries many.
        batch.clear();
        while (batch.size() < log_channel_capacity) {
            auto line = lines.try_recv();
            if (!line)
                break;
            batch.push_back(std::move(*line));
        }
        if (batch.empty()) {
            if (lines.is_closed())
                break;
            continue;
        }
        if (broadcast && broadcast->receiver_count() > 0)
            for (auto const& line : batch)
                broadcast->send(line);
        // Lines that only fill the sink's buffer are appended here; the first one that would reach the disk
        // (a flush or a rotation) and the rest of the batch go to the blocking pool.
        std::size_t next = 0;
        while (next < batch.size() && writer.failed_sink_lines == 0 && sink.append_stays_in_memory(batch[next].text.size()))
            writer.write(batch[next++]);
        if (next < batch.size()) {
            // Once on the pool, the work goes on taking lines as they come, so that the hop there and back is
            // paid once per burst rather than once per flush.
            auto write = [&writer, &batch, &lines, &broadcast, next] {
                for (auto i = next; i < batch.size(); ++i)
                    writer.write(batch[i]);
                for (std::size_t taken = 0; taken < drain_limit; ++taken) {
                    auto line = lines.try_recv();
                    if (!line)
                        break;
                    if (broadcast && broadcast->receiver_count() > 0)
                        broadcast->send(*line);
                    writer.write(*line);
                }
            };
            co_await rt::on_blocking_pool(std::move(write));
        }
    }
    auto finish = [&writer] { writer.finish(); };
    co_await rt::on_blocking_pool(std::move(finish));
    broadcast.reset();
    lines.close();
    if (end_of_output)
        end_of_output->set(true);
    sink.close();
}

} // namespace ward::proc

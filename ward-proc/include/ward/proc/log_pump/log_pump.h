#pragma once

// The output pump of the supervised servers. Per server, one reader thread turns the bytes of both pipes into
// lines and hands them over in chunks without ever waiting (what finds no room is dropped and counted, and the
// count is written as a gap notice later); one writer thread publishes the lines to live subscribers and appends
// them to server.log. Both threads are the pump's own, so neither a busy runtime nor a slow disk stalls the other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <ward/proc/log_pump/pump_budget.h>
#include <ward/proc/log_pump/server_log_sink.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/channel/broadcast.h>
#include <ward/rt/channel/latest.h>

namespace ward::proc {

/// One line of server output, stamped when it was read.
struct LogLine {
    std::string text;
    std::chrono::system_clock::time_point time;
};

inline constexpr std::size_t output_broadcast_capacity = 256;

/// The sending side of a server's output broadcast, shared by the pump and the server handle.
using OutputBroadcast = std::shared_ptr<rt::BroadcastSender<LogLine>>;

/// "[ward-proc] dropped <count> <stream> line(s): the log sink was not keeping up"
std::string gap_notice(std::uint64_t count, std::string_view stream);
/// The number of source lines a line of a written log stands for: the count of a gap notice, otherwise 1. For
/// readers of the file; the pump itself marks its notices when it writes them and never reads this back.
std::uint64_t line_weight(std::string_view text);

/// Timing of the pump (tests shorten it).
struct PumpTiming {
    std::chrono::milliseconds flush_period { 1000 };
    /// A stream that keeps dropping warns of it at most this often; the episodes between are summed up in the
    /// next warning (each has its gap notice in server.log all the same).
    std::chrono::milliseconds drop_warning_period { 60'000 };
    /// A sink that keeps failing (a full disk) is warned of when it fails and when it recovers, and in between with
    /// a count at most this often.
    std::chrono::milliseconds sink_warning_period { 600'000 };
};

/// The pumps of every supervised server, owned by the process backend. Destroying it stops every pump: the
/// readers stop reading, and the writers write what was read, flush, and end. Every pump takes the lines it
/// holds in flight from the one budget given here.
class LogPumps {
public:
    explicit LogPumps(std::shared_ptr<PumpBudget> budget = std::make_shared<PumpBudget>());
    ~LogPumps();
    LogPumps(LogPumps const&) = delete;
    LogPumps& operator=(LogPumps const&) = delete;

    /// Pumps the two pipes until both end: every line goes to the broadcast's subscribers and into the sink; then
    /// the sink is flushed and closed, the pump drops its broadcast sender and sets `end_of_output`.
    void start(rt::UniqueFd stdout_pipe, rt::UniqueFd stderr_pipe, OutputBroadcast broadcast, ServerLogSink sink,
        std::shared_ptr<rt::LatestSender<bool>> end_of_output, PumpTiming timing = {});

    PumpBudget const& budget() const { return *m_budget; }

private:
    struct Pump;
    void join_finished();

    std::shared_ptr<PumpBudget> m_budget;
    rt::UniqueFd m_stop; // An eventfd the readers poll; readable once this is destroyed.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Pump>> m_pumps;
};

} // namespace ward::proc

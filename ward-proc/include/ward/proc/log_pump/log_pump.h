#pragma once

// The output pump of one server: two pipe readers turn bytes into lines and hand them over without ever waiting
// (a full channel drops and counts, and the count is written as a gap notice later); one pump task publishes the
// lines to live subscribers and appends them to server.log.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <ward/proc/log_pump/server_log_sink.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/channel/broadcast.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/channel/mailbox.h>

namespace ward::proc {

/// One line of server output, stamped when it was completed.
struct LogLine {
    std::string text;
    std::chrono::system_clock::time_point time;
};

inline constexpr std::size_t log_channel_capacity = 256;
inline constexpr std::size_t output_broadcast_capacity = 256;

/// The sending side of a server's output broadcast, shared by the pump and the server handle.
using OutputBroadcast = std::shared_ptr<rt::BroadcastSender<LogLine>>;

/// "[ward-proc] dropped <count> <stream> line(s): the log sink was not keeping up"
std::string gap_notice(std::uint64_t count, std::string_view stream);
/// The number of source lines a line stands for: the count of a gap notice, otherwise 1.
std::uint64_t line_weight(std::string_view text);

/// Reads one pipe until its end; `stream` is "stdout" or "stderr".
boost::asio::awaitable<void> pump_pipe(rt::UniqueFd pipe, rt::MailboxSender<LogLine> lines, std::string stream);

/// Timing of the pump (tests shorten it).
struct PumpTiming {
    std::chrono::milliseconds flush_period { 1000 };
};

/// Carries lines into the sink until both readers have ended, then flushes, sets `end_of_output` and closes.
boost::asio::awaitable<void> run_log_pump(rt::MailboxReceiver<LogLine> lines, OutputBroadcast broadcast, ServerLogSink sink,
    std::shared_ptr<rt::LatestSender<bool>> end_of_output, PumpTiming timing = {});

} // namespace ward::proc

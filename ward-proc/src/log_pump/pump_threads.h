#pragma once

// The two threads of one server's pump.

#include <memory>
#include <ward/proc/log_pump/log_pump.h>
#include "log_pump/line_hand_over.h"

namespace ward::proc {

/// Reads both pipes until they end or `stop_fd` becomes readable, then hands over its last lines (waiting for
/// room: the child cannot be stalled by then) and closes the hand-over.
void read_pipes(rt::UniqueFd stdout_pipe, rt::UniqueFd stderr_pipe, int stop_fd, LineHandOver& hand_over, PumpTiming timing = {});

/// Takes chunks until the hand-over is closed and empty: publishes, appends, flushes on the tick; then finishes.
void write_log(LineHandOver& hand_over, OutputBroadcast broadcast, ServerLogSink sink,
    std::shared_ptr<rt::LatestSender<bool>> end_of_output, PumpTiming timing);

} // namespace ward::proc

#pragma once
// The timings of the ways out, in one value so that tests run them shortened.

#include <chrono>

namespace hostwarden::exit {

/// How long each way out waits.
struct ExitPolicy {
    /// A prompt the window has not acknowledged by then is treated as a window that is gone.
    std::chrono::milliseconds ack_budget { std::chrono::seconds { 10 } };
    /// After the first check, how long an acknowledged prompt may stay unanswered.
    std::chrono::milliseconds answer_budget { std::chrono::seconds { 300 } };
    /// The whole session-end flush, from the moment its drain starts.
    std::chrono::milliseconds session_end_budget { std::chrono::seconds { 20 } };
    /// How often a session end looks whether another shutdown has left `ShuttingDown`.
    std::chrono::milliseconds drain_poll { 100 };
};

} // namespace hostwarden::exit

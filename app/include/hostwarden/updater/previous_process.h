#pragma once
// A build started by an update waits for the build that started it to end before it takes the instance socket,
// so the two never serve at once. The old pid comes in HOSTWARDEN_UPDATED_FROM_PID, which is taken out of the
// environment so it reaches no child.

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace hostwarden::updater {

/// The pid from the environment (removed from it), or nothing.
std::optional<pid_t> take_updated_from_pid();

/// Waits (pidfd, at most `budget`) for the process to end; true when it has.
bool wait_for_previous_process(pid_t pid, std::chrono::milliseconds budget = std::chrono::milliseconds { 30'000 });

} // namespace hostwarden::updater

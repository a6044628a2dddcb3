#pragma once
// Development builds only (the HOSTWARDEN_UPDATE_TEST_HOOKS build setting, on for Debug): a test holds the opening
// of metrics.db and bans.db for as long as it likes, so what the program does meanwhile is observed without racing
// SQLite's busy timeout. HOSTWARDEN_TEST_HOLD_STORES names a FIFO; the opening waits until one byte arrives on it
// (or every writer has closed it). A release build ignores it.

#include <filesystem>
#include <optional>

namespace hostwarden::startup {

/// The FIFO the test named, read on the set-up thread before other threads change the environment.
std::optional<std::filesystem::path> store_open_hold();

/// Waits on the FIFO; run on the blocking pool, never on a runtime worker.
void wait_for_store_open_release(std::filesystem::path const& fifo);

} // namespace hostwarden::startup

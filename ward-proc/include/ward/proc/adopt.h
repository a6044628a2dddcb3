#pragma once

// Taking back a server that outlived the previous run of Hostwarden. Adoption refuses rather than guesses: it
// adopts only a process proven to be this install's recorded server, and only when it can be ended as a tree.

#include <chrono>
#include <filesystem>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/process_backend.h>
#include <ward/proc/process_control.h>
#include <ward/rt/task_scope.h>

namespace ward::proc {

/// Proves the recorded process and supervises it again; its exit watcher runs in `tasks`. `install_dir` stands
/// in for the record's install folder when the record names none. Synchronous and short (reads of /proc):
/// `ProcessBackend::adopt` runs it on the blocking pool.
AdoptOutcome adopt_process(core::RuntimeRecord const&, std::filesystem::path const& install_dir, std::chrono::nanoseconds sample_interval,
    rt::TaskScope& tasks, ProcessBackendSettings const& settings = {});

} // namespace ward::proc

#pragma once

// What the start-up load and the shutdown ask of reattach records (read by `core::load_runtime_record`), and the
// survivor watch: whether a server started by an earlier run may still be running. Everything here reads files or
// the process table: call it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <ward/core/model/instance_spec.h>
#include <ward/core/runtime_record/runtime_record.h>

namespace ward::instance {

/// True exactly when a pid is given and the instance's record names it; reads nothing without a pid.
bool record_names_pid(std::filesystem::path const& data_root, core::InstanceSpec const& spec, std::optional<std::uint32_t> pid);

/// Process control's judgement of a recorded process id against this install's server.
enum class ServerVerdict : std::uint8_t { LiveServer, Gone, AnotherImage, CannotTell };

/// Process control's reading of a process's start time (the value a reattach record stores).
struct CreationTime {
    enum class Answer : std::uint8_t { StartTime, NoProcess, CannotTell };
    Answer answer { Answer::CannotTell };
    std::uint64_t start_time { 0 }; // Only for StartTime.

    static CreationTime of(std::uint64_t time) { return { Answer::StartTime, time }; }
    static CreationTime no_process() { return { Answer::NoProcess, 0 }; }
    static CreationTime cannot_tell() { return { Answer::CannotTell, 0 }; }
};

/// (pid, whether a start time was recorded, that start time) -> verdict.
using ServerVerdictFn = std::function<ServerVerdict(std::uint32_t pid, bool has_start_time, std::uint64_t start_time)>;
/// pid -> its creation time.
using CreationTimeFn = std::function<CreationTime(std::uint32_t pid)>;

/// A shared check over a recorded pid and start time, handed to the actor of a server that survived an earlier run.
struct SurvivorWatch {
    ServerVerdictFn server_verdict {}; // Empty when process control offers none.
    CreationTimeFn creation_time {};   // Likewise.
    std::uint64_t recorded_start_time { 0 };
    std::uint32_t pid { 0 };

    /// True when the server started earlier is taken to be still running. A check that cannot tell counts as
    /// running, unless there is nothing at all to ask.
    bool still_running() const;
};

} // namespace ward::instance

/*
 * Adapts the process queries of ward::proc to the function types the manager works with. The
 * per-process queries keep "cannot tell" as an answer of its own, so a failed lookup is never
 * reported as a process that is gone or not elevated.
 */
#include <ward/instance/manager/machine_processes.h>

#include <ward/proc/liveness/liveness.h>

namespace ward::instance {

namespace {

CreationTime creation_time_of(std::uint32_t pid)
{
    auto const created = proc::process_creation_time(pid);
    switch (created.kind) {
    case proc::CreationTime::Kind::Created: return CreationTime::of(created.value);
    case proc::CreationTime::Kind::Gone: return CreationTime::no_process();
    case proc::CreationTime::Kind::Unknown: break;
    }
    // Reached for Unknown, which leaves the switch by break.
    return CreationTime::cannot_tell();
}

Elevation elevation_of(std::uint32_t pid)
{
    auto const elevated = proc::is_pid_elevated(pid);
    if (!elevated)
        return Elevation::Unknown;
    return *elevated ? Elevation::Yes : Elevation::No;
}

ServerVerdict verdict_of(std::uint32_t pid, bool has_start_time, std::uint64_t start_time)
{
    // The flag decides, not the number: a start time of 0 with the flag set is still passed on as
    // recorded.
    auto const recorded = has_start_time ? std::optional<std::uint64_t> { start_time } : std::nullopt;
    switch (proc::pid_liveness(pid, recorded)) {
    case proc::PidLiveness::LiveServer: return ServerVerdict::LiveServer;
    case proc::PidLiveness::Gone: return ServerVerdict::Gone;
    case proc::PidLiveness::OtherImage: return ServerVerdict::AnotherImage;
    case proc::PidLiveness::Unknown: break;
    }
    return ServerVerdict::CannotTell;
}

} // namespace

ProcessFunctions machine_process_functions()
{
    // self_elevated is worked out once, here; the other two members are functions, called per pid.
    return ProcessFunctions {
        .creation_time = creation_time_of,
        .elevation = elevation_of,
        .self_elevated = proc::process_is_elevated() ? Elevation::Yes : Elevation::No,
    };
}

ServerVerdictFn machine_server_verdict() { return verdict_of; }

} // namespace ward::instance

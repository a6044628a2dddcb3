/*
 * Tells whether a recorded pid still belongs to the same server, by matching it against the saved
 * runtime record and by comparing process start times, since an operating system can give a
 * finished process's pid to a new one.
 */
#include <ward/instance/manager/reattach_records.h>


namespace ward::instance {

bool record_names_pid(std::filesystem::path const& data_root, core::InstanceSpec const& spec, std::optional<std::uint32_t> pid)
{
    if (!pid)
        return false;
    auto record = core::load_runtime_record(data_root, spec.id);
    return record && record->pid == *pid;
}

bool SurvivorWatch::still_running() const
{
    auto start_time_matches = [&](CreationTime const& time) {
        return time.answer == CreationTime::Answer::StartTime && time.start_time == recorded_start_time;
    };
    // A verdict other than Gone or AnotherImage is not final: a different start time still rules
    // the process out, while CannotTell counts as alive.
    if (server_verdict) {
        auto verdict = server_verdict(pid, true, recorded_start_time);
        if (verdict == ServerVerdict::Gone || verdict == ServerVerdict::AnotherImage)
            return false;
        if (!creation_time)
            return true;
        auto time = creation_time(pid);
        switch (time.answer) {
        case CreationTime::Answer::CannotTell: return true;
        case CreationTime::Answer::NoProcess: return false;
        case CreationTime::Answer::StartTime: return start_time_matches(time);
        }
        return true;
    }
    if (creation_time)
        return start_time_matches(creation_time(pid));
    return false;
}

} // namespace ward::instance

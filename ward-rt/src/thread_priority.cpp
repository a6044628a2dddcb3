#include <ward/rt/thread_priority.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ward/rt/log.h>

namespace ward::rt {

ErrorOr<void> lower_this_thread(WorkPriority priority)
{
    pid_t const self = ::gettid();
    sched_param const none { .sched_priority = 0 };
    int const policy = priority == WorkPriority::IdleOnly ? SCHED_IDLE : SCHED_BATCH;
    // The nice value first: SCHED_IDLE ignores it, but a thread made from this one may be moved back to SCHED_OTHER.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(self), lowered_nice) != 0)
        return std::unexpected(Error::from_syscall("setpriority", errno));
    if (::sched_setscheduler(self, policy, &none) != 0)
        return std::unexpected(Error::from_syscall("sched_setscheduler", errno));
    return {};
}

void detail::note_unlowered(Error const& error)
{
    static std::atomic<bool> told { false };
    if (told.exchange(true))
        return;
    log::warn("ward_rt::thread_priority", "archive work runs at normal priority: this system did not let its thread be lowered",
        { { "call", std::string { error.call } }, { "error", error.message } });
}

} // namespace ward::rt

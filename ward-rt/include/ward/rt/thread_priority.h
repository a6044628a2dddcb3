#pragma once

// Work that must leave the CPU to the game servers: it runs on a thread of its own whose scheduling is lowered
// before the work starts, so every thread the work starts (deflate, read-back and restore workers) inherits the
// lowered scheduling too. A thread cannot raise its priority again without CAP_SYS_NICE, so the lowered thread is
// never a shared pool's: it ends with the work.

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <ward/rt/error.h>

namespace ward::rt {

enum class WorkPriority : unsigned char {
    /// `SCHED_BATCH` at nice 19: a cold backup, a restore, a rotation. Behind every ordinary thread, never starved.
    Background,
    /// `SCHED_IDLE`: a hot backup beside its running server; only CPU time nothing else wants.
    IdleOnly,
};

/// The nice value `WorkPriority::Background` and `WorkPriority::IdleOnly` threads run at.
inline constexpr int lowered_nice = 19;

/// Lowers the calling thread (Linux: `sched_setscheduler` and `setpriority` on its own thread id). A failure (a
/// sandbox that forbids the calls) leaves the thread as it was.
ErrorOr<void> lower_this_thread(WorkPriority priority);

namespace detail {
/// Logs, once per process, that a thread could not be lowered.
void note_unlowered(Error const& error);
} // namespace detail

/// Runs `work` on a new thread lowered to `priority` and answers its result once that thread has ended; an
/// exception of `work` is rethrown here. A thread that cannot be lowered logs one warning per process and runs the
/// work anyway: a backup is never refused for its priority.
template<typename Work>
std::invoke_result_t<Work&> run_lowered(WorkPriority priority, Work work)
{
    using Result = std::invoke_result_t<Work&>;
    std::optional<Result> result;
    std::exception_ptr failure;
    std::thread lowered { [&] {
        if (auto lowered_now = lower_this_thread(priority); !lowered_now)
            detail::note_unlowered(lowered_now.error());
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
    } };
    lowered.join();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace ward::rt

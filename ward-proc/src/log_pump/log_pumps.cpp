#include <atomic>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include "log_pump/pump_threads.h"
#include "log_targets.h"

namespace ward::proc {

namespace {


// NB: Linux limits a thread's name to 15 characters.
void name_this_thread(char const* name) { (void)::pthread_setname_np(::pthread_self(), name); }

} // namespace

// Lifetime: the hand-over outlives both threads, which are joined before the Pump is destroyed.
struct LogPumps::Pump {
    explicit Pump(std::shared_ptr<PumpBudget> budget)
        : hand_over(std::move(budget))
    {
    }
    LineHandOver hand_over;
    std::atomic<bool> finished { false };
    std::thread reader;
    std::thread writer;
};

LogPumps::LogPumps(std::shared_ptr<PumpBudget> budget)
    : m_budget(std::move(budget))
    , m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_stop)
        rt::log::warn(pump_target, "could not create the pump stop event; pumps end only with their pipes", { { "error", rt::errno_text(errno) } });
}

LogPumps::~LogPumps()
{
    if (m_stop) {
        std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
    }
    std::lock_guard lock { m_mutex };
    for (auto& pump : m_pumps) {
        pump->reader.join();
        pump->writer.join();
    }
}

void LogPumps::join_finished()
{
    std::erase_if(m_pumps, [](std::unique_ptr<Pump>& pump) {
        if (!pump->finished.load(std::memory_order_acquire))
            return false;
        pump->reader.join();
        pump->writer.join();
        return true;
    });
}

void LogPumps::start(rt::UniqueFd stdout_pipe, rt::UniqueFd stderr_pipe, OutputBroadcast broadcast, ServerLogSink sink,
    std::shared_ptr<rt::LatestSender<bool>> end_of_output, PumpTiming timing)
{
    std::lock_guard lock { m_mutex };
    join_finished();
    auto pump = std::make_unique<Pump>(m_budget);
    auto* state = pump.get();
    int const stop_fd = m_stop ? m_stop.get() : -1;
    state->writer = std::thread { [state, broadcast = std::move(broadcast), sink = std::move(sink), end_of_output = std::move(end_of_output), timing]() mutable {
        name_this_thread("ward-pump-write");
        write_log(state->hand_over, std::move(broadcast), std::move(sink), std::move(end_of_output), timing);
        // A finished pump is joined only at the next start; its floor is free for the others now.
        state->hand_over.retire();
        // The reader closed the hand-over before the writer could end, so both are done.
        state->finished.store(true, std::memory_order_release);
    } };
    state->reader = std::thread { [state, stdout_pipe = std::move(stdout_pipe), stderr_pipe = std::move(stderr_pipe), stop_fd, timing]() mutable {
        name_this_thread("ward-pump-read");
        read_pipes(std::move(stdout_pipe), std::move(stderr_pipe), stop_fd, state->hand_over, timing);
    } };
    m_pumps.push_back(std::move(pump));
}

} // namespace ward::proc

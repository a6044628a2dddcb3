#include <ward/rt/clock.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ward::rt {

namespace {

class RealClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }

    asio::awaitable<void> wait_until(SteadyTime at) override
    {
        asio::steady_timer timer { co_await asio::this_coro::executor, at };
        // A cancelled wait ends as operation_aborted; the caller reads its own cancellation state.
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

} // namespace

Clock& real_clock()
{
    // NB: never destroyed: threads that live to the end of the process (the process snapshot's worker) read it
    // while static destructors run, and a destroyed clock is a call to a pure virtual function.
    static auto* clock = new RealClock;
    return *clock;
}

ManualClock::ManualClock(SystemTime system_start)
    : m_state(std::make_shared<State>())
{
    // Far from zero, so code that subtracts a budget from "now" never underflows the epoch.
    m_state->steady = SteadyTime { std::chrono::hours { 24 * 365 } };
    m_state->system = system_start;
}

Clock::SteadyTime ManualClock::now() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->steady;
}

Clock::SystemTime ManualClock::system_now() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->system;
}

void ManualClock::advance(std::chrono::steady_clock::duration duration)
{
    {
        std::lock_guard lock { m_state->mutex };
        m_state->steady += duration;
        m_state->system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
    m_state->wake_list.wake_all();
}

void ManualClock::set_system_time(SystemTime time)
{
    {
        std::lock_guard lock { m_state->mutex };
        m_state->system = time;
    }
    m_state->wake_list.wake_all();
}

std::size_t ManualClock::waiters() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->waiters;
}

asio::awaitable<void> ManualClock::wait_until(SteadyTime at)
{
    auto state = m_state;
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    state->wake_list.add(wakeup);
    {
        std::lock_guard lock { state->mutex };
        ++state->waiters;
    }
    struct Leave {
        std::shared_ptr<State> state;
        Wakeup const* wakeup;
        ~Leave()
        {
            state->wake_list.remove(wakeup);
            std::lock_guard lock { state->mutex };
            --state->waiters;
        }
    } leave { state, wakeup.get() };

    for (;;) {
        {
            std::lock_guard lock { state->mutex };
            if (state->steady >= at)
                co_return;
        }
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        co_await wakeup->wait();
    }
}

} // namespace ward::rt

namespace ward::rt {

std::uint64_t wall_clock_unix_ms(Clock const& clock)
{
    auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

} // namespace ward::rt

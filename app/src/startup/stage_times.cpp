/*
 * Times the named setup stages and renders them as one log line. A running stage writes its slot
 * when stopped, and the slots are unsynchronised, so a stage timed on another thread must have
 * ended before the line is read.
 */
#include <algorithm>
#include <fmt/format.h>
#include <hostwarden/startup/stage_times.h>

namespace hostwarden::startup {

using namespace std::chrono;

StageTimes::StageTimes()
    : m_begun(steady_clock::now())
{
}

StageTimes::Stage::Stage(StageTimes& times, std::size_t index)
    : m_times(&times)
    , m_index(index)
    , m_started(steady_clock::now())
{
}

void StageTimes::Stage::stop()
{
    if (!m_times)
        return;
    // Truncates to whole milliseconds: 1.9 ms is stored as 1.
    m_times->m_spent[m_index] = duration_cast<milliseconds>(steady_clock::now() - m_started);
    m_times = nullptr;
}

StageTimes::Stage StageTimes::start(std::string_view name)
{
    auto found = std::find(stages.begin(), stages.end(), name);
    // A name outside the line times nothing: it must never overwrite another stage's slot.
    if (found == stages.end())
        return Stage {};
    return Stage { *this, static_cast<std::size_t>(found - stages.begin()) };
}

// The total is wall time since construction, not the sum of the stages: gaps count, and
// overlapping stages count once.
std::string StageTimes::line() const
{
    std::string out = "setup stages:";
    for (std::size_t i = 0; i < stages.size(); ++i)
        out += fmt::format(" {}={}ms", stages[i], m_spent[i].count());
    out += fmt::format(" total={}ms", duration_cast<milliseconds>(steady_clock::now() - m_begun).count());
    return out;
}

} // namespace hostwarden::startup

#include <ward/rt/log.h>
#include "log_pump/drop_warnings.h"
#include "log_pump/saturating_add.h"
#include "log_targets.h"

namespace ward::proc {

void DropWarnings::episode_started(std::string_view stream)
{
    auto const now = std::chrono::steady_clock::now();
    if (m_last && now - *m_last < m_period) {
        m_current_quiet = true;
        m_quiet_episodes = saturating_add(m_quiet_episodes, 1);
        return;
    }
    m_current_quiet = false;
    m_last = now;
    if (m_quiet_episodes == 0) {
        rt::log::warn(pump_target, "server log sink is not keeping up; dropping lines rather than stalling the child (a gap notice is written when it recovers)",
            { { "stream", stream } });
        return;
    }
    rt::log::warn(pump_target, "server log sink is not keeping up; dropping lines rather than stalling the child (a gap notice is written when it recovers)",
        { { "stream", stream }, { "episodes_since_last_warning", m_quiet_episodes }, { "lines_dropped_since_last_warning", m_quiet_lines } });
    m_quiet_episodes = 0;
    m_quiet_lines = 0;
}

void DropWarnings::episode_noted(std::uint64_t lines)
{
    if (m_current_quiet)
        m_quiet_lines = saturating_add(m_quiet_lines, lines);
    m_current_quiet = false;
}

void DropWarnings::finish(std::string_view stream)
{
    if (m_quiet_episodes == 0)
        return;
    rt::log::warn(pump_target, "server log sink kept dropping lines after its last warning; each gap is noted in server.log",
        { { "stream", stream }, { "episodes", m_quiet_episodes }, { "lines_dropped", m_quiet_lines } });
    m_quiet_episodes = 0;
    m_quiet_lines = 0;
}

} // namespace ward::proc

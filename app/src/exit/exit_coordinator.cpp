/*
 * Decides who may end the application, as a state machine behind one mutex. A close request opens
 * a prompt, which can be acknowledged, cancelled or overtaken by a watchdog; a shutdown can then
 * be claimed once. Each method tests and changes the phase under the same lock, so of several
 * competing callers only one gets true.
 */
#include <algorithm>
#include <hostwarden/exit/exit_coordinator.h>

namespace hostwarden::exit {

namespace {

bool is_prompt(ExitPhase phase) { return phase == ExitPhase::PromptSent || phase == ExitPhase::PromptAcknowledged; }
bool is_committed_phase(ExitPhase phase) { return phase == ExitPhase::ShuttingDown || phase == ExitPhase::Leaving; }

} // namespace

std::string_view exit_phase_name(ExitPhase phase)
{
    switch (phase) {
    case ExitPhase::Open: return "Open";
    case ExitPhase::PromptSent: return "PromptSent";
    case ExitPhase::PromptAcknowledged: return "PromptAcknowledged";
    case ExitPhase::ShuttingDown: return "ShuttingDown";
    case ExitPhase::UpdateDrainIncomplete: return "UpdateDrainIncomplete";
    case ExitPhase::UpdateDrained: return "UpdateDrained";
    case ExitPhase::Leaving: return "Leaving";
    }
    return "?";
}

// The result is a snapshot that may be outdated on return. To act on a phase, use a method that
// tests and changes it in one step.
ExitPhase ExitCoordinator::phase() const
{
    std::lock_guard lock { m_mutex };
    return m_phase;
}

std::uint64_t ExitCoordinator::generation() const
{
    std::lock_guard lock { m_mutex };
    return m_generation;
}

// True goes to the one caller that must carry out the shutdown. It can be claimed from an open
// prompt as well as with no prompt at all.
bool ExitCoordinator::begin_shutdown()
{
    std::lock_guard lock { m_mutex };
    if (is_committed_phase(m_phase))
        return false;
    m_phase = ExitPhase::ShuttingDown;
    return true;
}

bool ExitCoordinator::is_committed() const
{
    std::lock_guard lock { m_mutex };
    return is_committed_phase(m_phase);
}

CloseDecision ExitCoordinator::request_close()
{
    std::lock_guard lock { m_mutex };
    switch (m_phase) {
    case ExitPhase::Open:
    case ExitPhase::UpdateDrainIncomplete:
    case ExitPhase::UpdateDrained:
        m_phase = ExitPhase::PromptSent;
        // Each prompt gets a new number: if the last was 3, this one carries 4, and the watchdog
        // of prompt 3 can no longer claim.
        return { CloseDecision::Kind::Prompt, ++m_generation };
    case ExitPhase::PromptSent:
    case ExitPhase::PromptAcknowledged:
    case ExitPhase::ShuttingDown:
        return { CloseDecision::Kind::Prevent, m_generation };
    case ExitPhase::Leaving:
        break;
    }
    return { CloseDecision::Kind::Close, m_generation };
}

bool ExitCoordinator::acknowledge()
{
    std::lock_guard lock { m_mutex };
    if (!is_prompt(m_phase))
        return false;
    m_phase = ExitPhase::PromptAcknowledged;
    return true;
}

bool ExitCoordinator::cancel()
{
    std::lock_guard lock { m_mutex };
    if (!is_prompt(m_phase))
        return false;
    m_phase = ExitPhase::Open;
    return true;
}

// The generation rejects a watchdog whose prompt has been replaced. A cancelled prompt keeps its
// number but returns to Open, which fails the phase test instead.
bool ExitCoordinator::claim_for_watchdog(std::uint64_t generation, WatchdogDeadline deadline)
{
    std::lock_guard lock { m_mutex };
    if (generation != m_generation)
        return false;
    // The acknowledgment deadline is void once the window has acknowledged; the answer deadline
    // applies to a prompt in either state.
    bool const due = deadline == WatchdogDeadline::Acknowledgment ? m_phase == ExitPhase::PromptSent : is_prompt(m_phase);
    if (!due)
        return false;
    m_phase = ExitPhase::ShuttingDown;
    return true;
}

bool ExitCoordinator::transition(ExitPhase from, ExitPhase to) { return transition({ from }, to); }

// Checks only that the current phase is listed, not that the move makes sense, and leaves the
// generation alone. Opening a prompt this way would skip the new number that request_close()
// assigns.
bool ExitCoordinator::transition(std::initializer_list<ExitPhase> from, ExitPhase to)
{
    std::lock_guard lock { m_mutex };
    if (std::find(from.begin(), from.end(), m_phase) == from.end())
        return false;
    m_phase = to;
    return true;
}

} // namespace hostwarden::exit

#include <ward/instance/actor/state.h>
#include <ward/core/save/quote.h>

namespace ward::instance {

std::string_view health_name(Health value)
{
    switch (value) {
    case Health::Healthy: return "Healthy";
    case Health::Degraded: return "Degraded";
    }
    return "Healthy";
}

std::string_view stop_phase_name(StopPhase value)
{
    switch (value) {
    case StopPhase::Announcing: return "Announcing";
    case StopPhase::Saving: return "Saving";
    case StopPhase::AwaitingExit: return "AwaitingExit";
    case StopPhase::VerifyingSave: return "VerifyingSave";
    case StopPhase::Force: return "Force";
    }
    return "Announcing";
}

std::string_view update_phase_name(UpdatePhase value)
{
    switch (value) {
    case UpdatePhase::Draining: return "Draining";
    case UpdatePhase::Snapshotting: return "Snapshotting";
    case UpdatePhase::SteamCmd: return "SteamCmd";
    case UpdatePhase::VerifyingBuild: return "VerifyingBuild";
    case UpdatePhase::Relaunching: return "Relaunching";
    }
    return "Draining";
}

std::string_view state_kind_name(StateKind kind)
{
    switch (kind) {
    case StateKind::NotInstalled: return "NotInstalled";
    case StateKind::Installing: return "Installing";
    case StateKind::Stopped: return "Stopped";
    case StateKind::Starting: return "Starting";
    case StateKind::Running: return "Running";
    case StateKind::Stopping: return "Stopping";
    case StateKind::Crashed: return "Crashed";
    case StateKind::CrashLoop: return "CrashLoop";
    case StateKind::Updating: return "Updating";
    case StateKind::Broken: return "Broken";
    }
    return "NotInstalled";
}

std::string quote_reason(std::string_view reason) { return core::quote_text(reason); }

std::string InstanceState::text() const
{
    auto name = state_kind_name(kind());
    if (auto const* running = get_if<state::Running>()) {
        if (!running->detail.empty())
            return fmt::format("{} {{ health: {}, detail: {} }}", name, running->health, quote_reason(running->detail));
        return fmt::format("{} {{ health: {} }}", name, running->health);
    }
    if (auto const* stopping = get_if<state::Stopping>())
        return fmt::format("{} {{ phase: {} }}", name, stopping->phase);
    if (auto const* crashed = get_if<state::Crashed>())
        return fmt::format("{} {{ attempt: {} }}", name, crashed->attempt);
    if (auto const* updating = get_if<state::Updating>())
        return fmt::format("{} {{ phase: {} }}", name, updating->phase);
    if (auto const* broken = get_if<state::Broken>())
        return fmt::format("{} {{ reason: {} }}", name, quote_reason(broken->reason));
    return std::string { name };
}

} // namespace ward::instance

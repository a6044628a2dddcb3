/*
 * Holds what is known about a process's exit and turns it into the answer for those who wait: a
 * code, no code, or an error. Each writer changes the state inside one modify call. The exited
 * flag is also set when observation merely stopped, so unobserved and proven must be read with it.
 */
#include <fmt/format.h>
#include <ward/proc/exit_state.h>

namespace ward::proc {

core::CoreErrorOr<std::optional<std::int32_t>> exit_result(ExitState const& state, std::uint32_t pid)
{
    // Tested first because the plain unobserved check below would match this state too.
    if (state.unobserved && state.proven)
        return core::fail(core::CoreError::proc(
            fmt::format("could not reap pid {}: a later identity probe proved the process exited, but its exit code is unavailable", pid)));
    if (state.unobserved)
        return core::fail(core::CoreError::proc(fmt::format("could not reap pid {}: the process has not been proven to exit and may still be running", pid)));
    return state.reported_code;
}

void ExitStateCell::record_exit_code(std::int32_t code, bool kill_requested)
{
    m_sender.modify([&](ExitState& state) {
        // Example: code 137 after a requested kill gives an empty reported_code and a raw_code of
        // 137. restore_natural_code can bring it back if the kill no longer counts.
        state = ExitState { .exited = true, .reported_code = kill_requested ? std::nullopt : std::optional(code), .raw_code = code, .unobserved = false, .proven = true };
    });
}

void ExitStateCell::mark_unobserved()
{
    m_sender.modify([](ExitState& state) { state = ExitState { .exited = true, .reported_code = {}, .raw_code = {}, .unobserved = true, .proven = false }; });
}

void ExitStateCell::mark_proven()
{
    m_sender.modify([](ExitState& state) {
        if (state.unproven_exit())
            state.proven = true;
    });
}

void ExitStateCell::mark_exited_without_code()
{
    // A recorded code matches neither branch and therefore survives.
    m_sender.modify([](ExitState& state) {
        if (!state.exited)
            state = ExitState { .exited = true, .reported_code = {}, .raw_code = {}, .unobserved = true, .proven = true };
        else if (state.unproven_exit())
            state.proven = true;
    });
}

void ExitStateCell::restore_natural_code(bool kill_requested)
{
    m_sender.modify([&](ExitState& state) {
        if (state.exited && !state.reported_code && !state.unobserved && state.raw_code && !kill_requested)
            state.reported_code = state.raw_code;
    });
}

} // namespace ward::proc

#pragma once
// The one record every way out of the application claims: whether a close prompt is out (and which one), and
// whether a shutdown owns the way out. A started shutdown empties the instance registry and cannot be undone, so
// exactly one may run: `begin_shutdown` is the only claim.
//
// Each operation is one read or one compare-and-set under the lock; nothing is emitted, logged or awaited while it
// is held, and it is never taken together with the world-operation guard's lock.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>

namespace hostwarden::exit {

/// Where the way out stands. `ShuttingDown` and `Leaving` are committed.
enum class ExitPhase {
    Open,                  // No prompt out, no shutdown.
    PromptSent,            // "app-exit-requested" was sent; the window has not acknowledged it.
    PromptAcknowledged,    // The window shows the close dialog.
    ShuttingDown,          // A shutdown has been claimed and runs.
    UpdateDrainIncomplete, // A drain before an update left some server unaccounted for.
    UpdateDrained,         // A drain before an update stopped every server; the installer may go ahead.
    Leaving,               // The process is on its way out.
};

std::string_view exit_phase_name(ExitPhase);

/// What a close request of the window leads to.
struct CloseDecision {
    enum class Kind {
        Prompt,  // A new prompt: send the event, start its watchdog, keep the window open.
        Prevent, // A prompt or a shutdown is under way: keep the window open, do nothing else.
        Close,   // The process is leaving: let the window close.
    };
    Kind kind { Kind::Close };
    std::uint64_t generation { 0 }; // Prompt: the prompt's generation.
};

/// Which deadline of a prompt's watchdog has come.
enum class WatchdogDeadline { Acknowledgment, Answer };

/// The lock-guarded record {prompt generation, phase}.
class ExitCoordinator {
public:
    ExitPhase phase() const;
    std::uint64_t generation() const;

    /// Claims the way out: from any phase but `ShuttingDown` and `Leaving`, sets `ShuttingDown` and answers true.
    bool begin_shutdown();
    /// True in `ShuttingDown` and `Leaving`: exactly the phases `begin_shutdown` refuses.
    bool is_committed() const;

    /// The close request's decision; from `Open` and the two drain phases it opens a prompt of a new generation.
    CloseDecision request_close();
    /// `app_exit_ack`: in a prompt phase, marks it acknowledged; answers whether a prompt was out.
    bool acknowledge();
    /// `app_exit_cancel`: in a prompt phase, back to `Open`; answers whether there was a prompt to cancel.
    bool cancel();
    /// A watchdog's test and claim in one: when the generation is still its own and the phase is `PromptSent`
    /// (acknowledgment deadline) or a prompt phase (answer deadline), sets `ShuttingDown` and answers true.
    bool claim_for_watchdog(std::uint64_t generation, WatchdogDeadline);

    /// Sets `to` when the phase is `from`; answers whether it did.
    bool transition(ExitPhase from, ExitPhase to);
    /// Sets `to` when the phase is one of `from`; answers whether it did.
    bool transition(std::initializer_list<ExitPhase> from, ExitPhase to);

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_generation { 0 };
    ExitPhase m_phase { ExitPhase::Open };
};

} // namespace hostwarden::exit

#pragma once

// The error of process control. Its texts are a contract (the operator reads them); callers tell an unproven kill
// from a failed one by the core error's cause (`ErrorCause::KillUnverified`), never by the text.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ward::core {
class CoreError;
}

namespace ward::proc {

/// The five kinds of process-control failure, in their fixed order.
enum class ProcErrorKind { Io, Spawn, Kill, KillUnverified, Sample };

/// A process-control failure: its kind and its detail. For `Io` the detail is the operating system's error text
/// and `os_code` its errno. `names_program` is true when the detail already reads "failed to spawn <program>: …",
/// so that a caller that names the program itself does not name it twice.
struct ProcError {
    ProcErrorKind kind { ProcErrorKind::Io };
    std::string detail;
    int os_code { 0 };
    bool names_program { false };

    static ProcError io(int saved_errno);
    static ProcError io(std::string text, int saved_errno) { return { ProcErrorKind::Io, std::move(text), saved_errno, false }; }
    static ProcError spawn(std::string text) { return { ProcErrorKind::Spawn, std::move(text), 0, false }; }
    /// "failed to spawn <program>: <why>", marked as naming its program.
    static ProcError spawn_of(std::string_view program, std::string_view why);
    static ProcError kill(std::string text) { return { ProcErrorKind::Kill, std::move(text), 0, false }; }
    static ProcError kill_unverified(std::string text) { return { ProcErrorKind::KillUnverified, std::move(text), 0, false }; }
    static ProcError sample(std::string text) { return { ProcErrorKind::Sample, std::move(text), 0, false }; }

    /// As `proc_error_to_core` (proc_error_to_core.h): lets `TRY` take a `ProcResult` in a `CoreErrorOr` function.
    operator core::CoreError() const; // Implicit on purpose: the conversion is what `TRY` relies on.

    bool operator==(ProcError const&) const = default;
};

template<typename T>
using ProcResult = std::expected<T, ProcError>;

/// "io error: ...", "spawn error: ...", "kill error: ...", "kill unverified: ..." or "sample error: ...".
std::string proc_error_text(ProcError const&);

} // namespace ward::proc

#pragma once

// The error of process control. Its text prefixes are a contract: the core tells an unproven kill from a failed
// one by searching for "kill unverified: ".

#include <expected>
#include <string>
#include <utility>

namespace ward::proc {

/// The five kinds of process-control failure, in their fixed order.
enum class ProcErrorKind { Io, Spawn, Kill, KillUnverified, Sample };

/// A process-control failure: its kind and its detail. For `Io` the detail is the operating system's error text
/// and `os_code` its errno.
struct ProcError {
    ProcErrorKind kind { ProcErrorKind::Io };
    std::string detail;
    int os_code { 0 };

    static ProcError io(int saved_errno);
    static ProcError io(std::string text, int saved_errno) { return { ProcErrorKind::Io, std::move(text), saved_errno }; }
    static ProcError spawn(std::string text) { return { ProcErrorKind::Spawn, std::move(text), 0 }; }
    static ProcError kill(std::string text) { return { ProcErrorKind::Kill, std::move(text), 0 }; }
    static ProcError kill_unverified(std::string text) { return { ProcErrorKind::KillUnverified, std::move(text), 0 }; }
    static ProcError sample(std::string text) { return { ProcErrorKind::Sample, std::move(text), 0 }; }

    bool operator==(ProcError const&) const = default;
};

template<typename T>
using ProcResult = std::expected<T, ProcError>;

/// "io error: ...", "spawn error: ...", "kill error: ...", "kill unverified: ..." or "sample error: ...".
std::string proc_error_text(ProcError const&);

} // namespace ward::proc

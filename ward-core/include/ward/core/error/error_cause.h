#pragma once

// Why a core failure happened, as a value callers branch on. The kind of a `CoreError` names the area and decides
// the printed prefix; the cause says what went wrong in terms a caller acts on (retry, report, give up), so no
// caller has to search an error's text. Causes are set where a failure is made or converted, never parsed back.

#include <cstdint>
#include <string_view>

namespace ward::core {

/// What a caller can tell about a failure beyond its area. Most failures have none.
enum class ErrorCause : std::uint8_t {
    None,              // Nothing more than the kind and the text.
    NotFound,          // A file or folder does not exist (errno ENOENT).
    DiskFull,          // No space or quota left for a write (ENOSPC, EDQUOT; SQLite's "disk full").
    ConnectionRefused, // The game server's REST port refused the connection: the server is not listening (yet).
    Transport,         // A REST exchange broke off after it started (reset, short read …).
    Timeout,           // The budget ran out before an answer: REST time-outs and every Timeout failure.
    OutcomeUnknown,    // A REST write may or may not have taken effect; check before retrying it.
    Unauthorized,      // The server refused the admin password.
    BadResponse,       // The server answered, but with an error status or a body that does not decode.
    Cancelled,         // The work was cancelled on request: every Cancelled failure.
    KillUnverified,    // A kill was sent but the end of the whole process tree could not be proven.
    NewerFormat,       // A file or database was written by a newer Hostwarden: keep it, do not repair it.
    NotOnServer,       // The server answered HTTP 404: what the request names does not exist there.
    ListenerUnproven,  // The REST port's listener could not be proven to be the server's: the request was not sent.
    ListenerForeign,   // A process outside the server's tree holds the REST port: the request was not sent.
};

/// The member's name, e.g. "KillUnverified", for logs and test messages.
std::string_view error_cause_name(ErrorCause);

/// The cause an errno value gives an I/O failure: NotFound, DiskFull, or None.
ErrorCause error_cause_of_errno(int saved_errno);

} // namespace ward::core

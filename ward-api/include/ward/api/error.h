#pragma once

// The REST client's own error and its conversion into the core's. The texts are the operator's and stay constants
// here and nowhere else; callers outside this library tell a refused connection, a broken transport or an unknown
// write outcome apart by the core error's cause, never by these texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::api {

enum class ErrorKind : std::uint8_t {
    BadPassword,
    ConnectionRefused,
    Timeout,
    Status,
    Decode,
    Transport,
    OutcomeUnknown,
    ClientConfig,
    ListenerUnproven,
    ListenerForeign,
};

/// A failed REST exchange. `body` of a Status failure stays inside the value: no text built from it shows it.
struct Error {
    static constexpr std::string_view bad_password_text = "bad admin password";
    static constexpr std::string_view connection_refused_text = "connection refused";
    static constexpr std::string_view transport_prefix = "transport error: ";
    static constexpr std::string_view decode_text = "failed to decode server response";
    static constexpr std::string_view outcome_unknown_text
        = "server write outcome is unknown; check server state before retrying";
    static constexpr std::string_view client_config_prefix = "HTTP client configuration failed: ";

    ErrorKind kind { ErrorKind::Transport };
    std::chrono::seconds budget {};  // Timeout.
    std::uint16_t status { 0 };      // Status.
    std::string body;                // Status: the captured body.
    std::string detail;              // Transport: the HTTP client's text without the URL; ClientConfig and
                                     // ListenerUnproven: the text.

    static Error of(ErrorKind kind)
    {
        Error error;
        error.kind = kind;
        return error;
    }
    static Error bad_password() { return of(ErrorKind::BadPassword); }
    static Error connection_refused() { return of(ErrorKind::ConnectionRefused); }
    static Error timeout(std::chrono::seconds budget)
    {
        auto error = of(ErrorKind::Timeout);
        error.budget = budget;
        return error;
    }
    static Error http_status(std::uint16_t status, std::string body)
    {
        auto error = of(ErrorKind::Status);
        error.status = status;
        error.body = std::move(body);
        return error;
    }
    static Error decode() { return of(ErrorKind::Decode); }
    static Error transport(std::string detail)
    {
        auto error = of(ErrorKind::Transport);
        error.detail = std::move(detail);
        return error;
    }
    static Error outcome_unknown() { return of(ErrorKind::OutcomeUnknown); }
    static Error client_config(std::string text)
    {
        auto error = of(ErrorKind::ClientConfig);
        error.detail = std::move(text);
        return error;
    }
    /// The port's listener was not proven to be the server's, so the request (and the password) was not sent.
    static Error listener_unproven(std::string text)
    {
        auto error = of(ErrorKind::ListenerUnproven);
        error.detail = std::move(text);
        return error;
    }
    /// Another process (named in the text) holds the port, so the request (and the password) was not sent.
    static Error listener_foreign(std::string text)
    {
        auto error = of(ErrorKind::ListenerForeign);
        error.detail = std::move(text);
        return error;
    }

    /// As `to_core_error`: lets `TRY` take an `ApiResult` in a `CoreErrorOr` function.
    operator core::CoreError() const; // Implicit on purpose: the conversion is what `TRY` relies on.

    bool operator==(Error const&) const = default;
};

template<typename T>
using ApiResult = std::expected<T, Error>;

/// The display form: "bad admin password", "request timed out after 60s", "server returned HTTP 500 (12 byte
/// body, redacted — see ward_api::Error::Status)" …
std::string api_error_text(Error const&);

/// BadPassword → Unauthorized, Timeout → Timeout "REST request timed out after 60s", the rest → Api with the display
/// form. A Status body is dropped here. The cause: ConnectionRefused, Transport, OutcomeUnknown and Timeout keep
/// their names, BadPassword is Unauthorized, Status 404 is NotOnServer, any other Status and Decode are BadResponse,
/// ListenerUnproven is Api with the proof's sentence and the cause ListenerUnproven, ClientConfig has none.
core::CoreError to_core_error(Error const&);

} // namespace ward::api

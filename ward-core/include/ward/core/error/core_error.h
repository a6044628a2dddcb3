#pragma once

// The one error of the core. Its text is what the operator reads after a command's name and in the `error`
// field of log events: a short lowercase prefix naming the area, then a sentence. Beside the text it carries an
// `ErrorCause`, which callers branch on instead of searching the text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <fmt/format.h>
#include <ward/core/error/error_cause.h>
#include <ward/rt/error.h>

namespace ward::core {

/// The area a core failure belongs to, in declaration order.
enum class CoreErrorKind : std::uint8_t {
    Io,
    Json,
    Steam,
    Proc,
    Api,
    Unauthorized,
    InvalidSpec,
    Timeout,
    Metrics,
    MetricsDb,
    Cancelled,
};

/// The class of an SQLite primary result code carried by a MetricsDb failure.
enum class SqliteErrorClass : std::uint8_t {
    InternalMalfunction,
    PermissionDenied,
    OperationAborted,
    DatabaseBusy,
    DatabaseLocked,
    OutOfMemory,
    ReadOnly,
    OperationInterrupted,
    IoFailure,
    DatabaseCorrupt,
    NotFound,
    DiskFull,
    CannotOpen,
    FileLockingProtocolFailure,
    SchemaChanged,
    TooBig,
    ConstraintViolation,
    TypeMismatch,
    ApiMisuse,
    NoLargeFileSupport,
    AuthorizationDenied,
    ParameterOutOfRange,
    NotADatabase,
    Unknown,
};

std::string_view sqlite_error_class_name(SqliteErrorClass);

/// A failure of the core: its kind, its payload sentence, its cause and, for I/O, the operating system's error
/// number. The upper libraries' errors convert into it implicitly, so `TRY` unwraps them in a `CoreErrorOr` function.
class CoreError {
public:
    // Printed prefixes. Tell failures apart by `cause()`, not by these.
    static constexpr std::string_view io_prefix = "io error: ";
    static constexpr std::string_view json_prefix = "json error: ";
    static constexpr std::string_view steam_prefix = "steam error: ";
    static constexpr std::string_view proc_prefix = "process error: ";
    static constexpr std::string_view api_prefix = "api error: ";
    static constexpr std::string_view invalid_spec_prefix = "invalid spec: ";
    static constexpr std::string_view timeout_prefix = "timed out: ";
    static constexpr std::string_view database_prefix = "database error: ";
    static constexpr std::string_view cancelled_prefix = "cancelled: ";

    /// An I/O failure of the operating system; the message is errno's text.
    static CoreError io_errno(int saved_errno);
    /// An I/O failure with a composed message, e.g. "could not read /x/y.json: No such file or directory".
    static CoreError io(std::string message, int saved_errno);
    static CoreError io(std::error_code code);
    /// An I/O failure reported by ward-rt's file helpers (their message already names the file).
    static CoreError io(rt::Error error);
    /// As `io(rt::Error)`: lets `TRY` take a `rt::ErrorOr` in a function returning `CoreErrorOr`.
    CoreError(rt::Error error); // Implicit on purpose: the conversion is what `TRY` relies on.
    static CoreError json(std::string message) { return { CoreErrorKind::Json, std::move(message) }; }
    static CoreError steam(std::string message) { return { CoreErrorKind::Steam, std::move(message) }; }
    static CoreError proc(std::string message) { return { CoreErrorKind::Proc, std::move(message) }; }
    static CoreError api(std::string message) { return { CoreErrorKind::Api, std::move(message) }; }
    static CoreError unauthorized(std::string message) { return { CoreErrorKind::Unauthorized, std::move(message) }; }
    static CoreError invalid_spec(std::string message) { return { CoreErrorKind::InvalidSpec, std::move(message) }; }
    static CoreError timeout(std::string message) { return { CoreErrorKind::Timeout, std::move(message) }; }
    static CoreError metrics(std::string message) { return { CoreErrorKind::Metrics, std::move(message) }; }
    static CoreError metrics_db(std::string message, std::optional<SqliteErrorClass> code);
    static CoreError cancelled(std::string message) { return { CoreErrorKind::Cancelled, std::move(message) }; }
    /// Any kind with a payload sentence, for conversions from other error types (an Io made so carries no errno).
    static CoreError with_kind(CoreErrorKind kind, std::string message) { return { kind, std::move(message) }; }

    /// The same failure with another cause, for conversions that know more than the kind says.
    CoreError with_cause(ErrorCause cause) &&
    {
        m_cause = cause;
        return std::move(*this);
    }
    CoreError with_cause(ErrorCause cause) const& { return CoreError(*this).with_cause(cause); }

    CoreErrorKind kind() const { return m_kind; }
    /// The payload sentence, without the prefix.
    std::string const& message() const { return m_message; }
    /// errno behind an Io failure; 0 for other kinds or a composed I/O failure.
    int os_code() const { return m_os_code; }
    /// The SQLite class of a MetricsDb failure.
    std::optional<SqliteErrorClass> db_code() const { return m_db_code; }

    /// Why it failed, as far as the code that made the failure knew: see `ErrorCause`.
    ErrorCause cause() const { return m_cause; }

    bool is(CoreErrorKind kind) const { return m_kind == kind; }
    bool has_cause(ErrorCause cause) const { return m_cause == cause; }
    /// An Io failure because a file or folder does not exist.
    bool is_not_found() const { return m_kind == CoreErrorKind::Io && m_cause == ErrorCause::NotFound; }

    /// The operator's text: prefix and payload, e.g. "invalid spec: slug must ...".
    std::string text() const;
    /// The kind's name and the payload in parentheses, e.g. "Timeout(the server did not answer within 5s)".
    std::string debug_text() const;

    bool operator==(CoreError const&) const = default;

private:
    CoreError(CoreErrorKind kind, std::string message, int os_code = 0, std::optional<SqliteErrorClass> db_code = {})
        : m_kind(kind)
        , m_message(std::move(message))
        , m_os_code(os_code)
        , m_db_code(db_code)
        , m_cause(cause_from(kind, os_code, db_code))
    {
    }

    /// The cause the kind and codes alone give; conversions add the rest through `with_cause`.
    static ErrorCause cause_from(CoreErrorKind, int os_code, std::optional<SqliteErrorClass>);

    CoreErrorKind m_kind;
    std::string m_message;
    int m_os_code { 0 };
    std::optional<SqliteErrorClass> m_db_code;
    ErrorCause m_cause { ErrorCause::None };
};

std::string_view core_error_kind_name(CoreErrorKind);

/// A value or the core failure that prevented it.
template<typename T>
using CoreErrorOr = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

} // namespace ward::core

/// Formats as the operator's text, so `{"error", error}` log fields read like the front end.
template<>
struct fmt::formatter<ward::core::CoreError> : fmt::formatter<std::string_view> {
    template<typename FormatContext>
    auto format(ward::core::CoreError const& error, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(error.text(), context);
    }
};

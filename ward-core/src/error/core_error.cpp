#include <ward/core/error/core_error.h>

#include <array>

namespace ward::core {

std::string_view sqlite_error_class_name(SqliteErrorClass code)
{
    static constexpr std::array<std::string_view, 24> names {
        "internal malfunction", "permission denied", "operation aborted", "database busy", "database locked",
        "out of memory", "read-only", "operation interrupted", "I/O failure", "database corrupt", "not found",
        "disk full", "cannot open", "file-locking protocol failure", "schema changed", "too big",
        "constraint violation", "type mismatch", "API misuse", "no large-file support", "authorization denied",
        "parameter out of range", "not a database", "unknown",
    };
    return names.at(static_cast<std::size_t>(code));
}

std::string_view core_error_kind_name(CoreErrorKind kind)
{
    static constexpr std::array<std::string_view, 11> names {
        "Io", "Json", "Steam", "Proc", "Api", "Unauthorized", "InvalidSpec", "Timeout", "Metrics", "MetricsDb", "Cancelled",
    };
    return names.at(static_cast<std::size_t>(kind));
}

CoreError CoreError::io_errno(int saved_errno)
{
    return { CoreErrorKind::Io, rt::errno_text(saved_errno), saved_errno };
}

CoreError CoreError::io(std::string message, int saved_errno)
{
    return { CoreErrorKind::Io, std::move(message), saved_errno };
}

CoreError CoreError::io(std::error_code code)
{
    int os_code = code.category() == std::generic_category() || code.category() == std::system_category() ? code.value() : 0;
    return { CoreErrorKind::Io, code.message(), os_code };
}

CoreError CoreError::io(rt::Error error)
{
    return { CoreErrorKind::Io, std::move(error.message), error.code };
}

CoreError::CoreError(rt::Error error)
    : CoreError(io(std::move(error)))
{
}

CoreError CoreError::metrics_db(std::string message, std::optional<SqliteErrorClass> code)
{
    return { CoreErrorKind::MetricsDb, std::move(message), 0, code };
}

ErrorCause CoreError::cause_from(CoreErrorKind kind, int os_code, std::optional<SqliteErrorClass> db_code)
{
    switch (kind) {
    case CoreErrorKind::Io: return error_cause_of_errno(os_code);
    case CoreErrorKind::Unauthorized: return ErrorCause::Unauthorized;
    case CoreErrorKind::Timeout: return ErrorCause::Timeout;
    case CoreErrorKind::Cancelled: return ErrorCause::Cancelled;
    case CoreErrorKind::MetricsDb: return db_code == SqliteErrorClass::DiskFull ? ErrorCause::DiskFull : ErrorCause::None;
    default: return ErrorCause::None;
    }
}

std::string CoreError::text() const
{
    std::string_view prefix;
    switch (m_kind) {
    case CoreErrorKind::Io: prefix = io_prefix; break;
    case CoreErrorKind::Json: prefix = json_prefix; break;
    case CoreErrorKind::Steam: prefix = steam_prefix; break;
    case CoreErrorKind::Proc: prefix = proc_prefix; break;
    case CoreErrorKind::Api:
    case CoreErrorKind::Unauthorized: prefix = api_prefix; break;
    case CoreErrorKind::InvalidSpec: prefix = invalid_spec_prefix; break;
    case CoreErrorKind::Timeout: prefix = timeout_prefix; break;
    case CoreErrorKind::Metrics:
    case CoreErrorKind::MetricsDb: prefix = database_prefix; break;
    case CoreErrorKind::Cancelled: prefix = cancelled_prefix; break;
    }
    std::string text { prefix };
    text += m_message;
    return text;
}

std::string CoreError::debug_text() const
{
    if (m_kind == CoreErrorKind::MetricsDb) {
        auto code = m_db_code ? fmt::format("Some({})", sqlite_error_class_name(*m_db_code)) : std::string { "None" };
        return fmt::format("MetricsDb {{ message: {:?}, code: {} }}", m_message, code);
    }
    if (m_kind == CoreErrorKind::Io && m_os_code != 0)
        return fmt::format("Io({:?}, os error {})", m_message, m_os_code);
    return fmt::format("{}({:?})", core_error_kind_name(m_kind), m_message);
}

} // namespace ward::core

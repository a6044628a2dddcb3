#include <ward/core/db/sqlite_error.h>

#include <sqlite3.h>

namespace ward::core::db {

std::optional<SqliteErrorClass> sqlite_error_class(int result_code)
{
    switch (result_code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return std::nullopt;
    case SQLITE_INTERNAL: return SqliteErrorClass::InternalMalfunction;
    case SQLITE_PERM: return SqliteErrorClass::PermissionDenied;
    case SQLITE_ABORT: return SqliteErrorClass::OperationAborted;
    case SQLITE_BUSY: return SqliteErrorClass::DatabaseBusy;
    case SQLITE_LOCKED: return SqliteErrorClass::DatabaseLocked;
    case SQLITE_NOMEM: return SqliteErrorClass::OutOfMemory;
    case SQLITE_READONLY: return SqliteErrorClass::ReadOnly;
    case SQLITE_INTERRUPT: return SqliteErrorClass::OperationInterrupted;
    case SQLITE_IOERR: return SqliteErrorClass::IoFailure;
    case SQLITE_CORRUPT: return SqliteErrorClass::DatabaseCorrupt;
    case SQLITE_NOTFOUND: return SqliteErrorClass::NotFound;
    case SQLITE_FULL: return SqliteErrorClass::DiskFull;
    case SQLITE_CANTOPEN: return SqliteErrorClass::CannotOpen;
    case SQLITE_PROTOCOL: return SqliteErrorClass::FileLockingProtocolFailure;
    case SQLITE_SCHEMA: return SqliteErrorClass::SchemaChanged;
    case SQLITE_TOOBIG: return SqliteErrorClass::TooBig;
    case SQLITE_CONSTRAINT: return SqliteErrorClass::ConstraintViolation;
    case SQLITE_MISMATCH: return SqliteErrorClass::TypeMismatch;
    case SQLITE_MISUSE: return SqliteErrorClass::ApiMisuse;
    case SQLITE_NOLFS: return SqliteErrorClass::NoLargeFileSupport;
    case SQLITE_AUTH: return SqliteErrorClass::AuthorizationDenied;
    case SQLITE_RANGE: return SqliteErrorClass::ParameterOutOfRange;
    case SQLITE_NOTADB: return SqliteErrorClass::NotADatabase;
    default: return SqliteErrorClass::Unknown; // SQLITE_ERROR and codes this build does not know.
    }
}

CoreError sqlite_error_to_core(int result_code, std::string message)
{
    auto code = sqlite_error_class(result_code);
    return CoreError::metrics_db(std::move(message), code ? code : SqliteErrorClass::Unknown);
}

CoreError sqlite_error_to_core(sqlite3* connection, int result_code)
{
    char const* message = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result_code);
    return sqlite_error_to_core(result_code, message ? message : sqlite3_errstr(result_code));
}

CoreError binding_error(std::string message)
{
    return CoreError::metrics_db(std::move(message), std::nullopt);
}

} // namespace ward::core::db

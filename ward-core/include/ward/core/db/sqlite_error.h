#pragma once

// SQLite failures as core errors: the `MetricsDb` kind, its text SQLite's own, its code the class of the primary
// result code. The wrapper's own failures (a wrong column type, a missing row, a wrong parameter count) carry no
// code, since SQLite itself did not fail.

#include <optional>
#include <string>
#include <ward/core/error/core_error.h>

struct sqlite3;

namespace ward::core::db {

/// The class of an SQLite result code; extended codes count by their primary code (the low byte).
std::optional<SqliteErrorClass> sqlite_error_class(int result_code);

/// A failure SQLite reported with `result_code`, its text `message`.
CoreError sqlite_error_to_core(int result_code, std::string message);

/// A failure SQLite reported on `connection`: its current message and result code.
CoreError sqlite_error_to_core(sqlite3* connection, int result_code);

/// A failure of the wrapper's own checks, without an SQLite code.
CoreError binding_error(std::string message);

} // namespace ward::core::db

#pragma once

// A prepared statement: positional parameters bound from values, never spliced into the text, rows stepped and
// their columns read by type. A statement taken from its connection's cache goes back there, reset and cleared,
// when it is dropped; it must not outlive the connection.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <ward/core/error/core_error.h>

struct sqlite3;
struct sqlite3_stmt;

namespace ward::core::db {

/// One positional parameter: NULL, INTEGER, REAL or TEXT.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

/// NULL or INTEGER.
Param bind_optional_u32(std::optional<std::uint32_t>);
/// NULL or REAL.
Param bind_optional_f64(std::optional<double>);

/// SQLite's storage class of one value in a row.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

/// One column of the current row as a number: its storage class, and its value when that is INTEGER (both fields)
/// or REAL (`real` alone); NULL, TEXT and BLOB leave both 0.
struct NumberCell {
    ColumnType type { ColumnType::Null };
    std::int64_t integer { 0 };
    double real { 0 };
};

/// Whether a step reached a row or the end of the statement.
enum class Step : std::uint8_t { Row, Done };

class Statement {
public:
    /// `release` is called with the statement when it is dropped (the cache's return); null finalizes it.
    using Release = void (*)(void* owner, sqlite3_stmt*);
    Statement(sqlite3* connection, sqlite3_stmt* statement, void* owner, Release release);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    /// Binds every parameter in order, ?1 first; the count must match the statement's.
    CoreErrorOr<void> bind_all(std::initializer_list<Param> params);

    /// Steps once.
    CoreErrorOr<Step> step();
    /// Steps to the end and answers the rows the statement changed.
    CoreErrorOr<std::uint64_t> execute();

    ColumnType column_type(int column) const;
    /// The column's class and number read through one column call instead of two: for scans of millions of rows.
    NumberCell number_cell(int column) const;
    /// The value as SQLite converts it; read the type first where it matters.
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;

    /// NULL as none, an INTEGER as its value; any other type fails naming the column.
    CoreErrorOr<std::optional<std::int64_t>> optional_int64(int column) const;
    /// An INTEGER; anything else fails naming the column.
    CoreErrorOr<std::int64_t> int64(int column) const;
    /// NULL as none, INTEGER or REAL as a double; any other type fails naming the column.
    CoreErrorOr<std::optional<double>> optional_double(int column) const;
    /// TEXT; anything else fails naming the column.
    CoreErrorOr<std::string> text(int column) const;

private:
    CoreError wrong_type(int column, std::string_view wanted) const;
    void release();

    sqlite3* m_connection { nullptr };
    sqlite3_stmt* m_statement { nullptr };
    void* m_owner { nullptr };
    Release m_release { nullptr };
};

std::string_view column_type_name(ColumnType);

} // namespace ward::core::db

#include <ward/core/db/statement.h>

#include <fmt/format.h>
#include <sqlite3.h>
#include <ward/core/db/sqlite_error.h>

namespace ward::core::db {

Param bind_optional_u32(std::optional<std::uint32_t> value)
{
    if (!value)
        return nullptr;
    return static_cast<std::int64_t>(*value);
}

Param bind_optional_f64(std::optional<double> value)
{
    if (!value)
        return nullptr;
    return *value;
}

std::string_view column_type_name(ColumnType type)
{
    switch (type) {
    case ColumnType::Integer: return "an integer";
    case ColumnType::Real: return "a real number";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "a blob";
    case ColumnType::Null: return "null";
    }
    return "an unknown type";
}

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement, void* owner, Release release)
    : m_connection(connection)
    , m_statement(statement)
    , m_owner(owner)
    , m_release(release)
{
}

Statement::Statement(Statement&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_owner(std::exchange(other.m_owner, nullptr))
    , m_release(std::exchange(other.m_release, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        m_connection = std::exchange(other.m_connection, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_owner = std::exchange(other.m_owner, nullptr);
        m_release = std::exchange(other.m_release, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release()
{
    if (!m_statement)
        return;
    if (m_release) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        m_release(m_owner, m_statement);
    } else {
        sqlite3_finalize(m_statement);
    }
    m_statement = nullptr;
}

CoreErrorOr<void> Statement::bind_all(std::initializer_list<Param> params)
{
    int const wanted = sqlite3_bind_parameter_count(m_statement);
    if (wanted != static_cast<int>(params.size()))
        return fail(binding_error(fmt::format("the statement takes {} parameters, but {} were given", wanted, params.size())));
    int index = 1;
    for (auto const& param : params) {
        int rc = std::visit(
            [&](auto const& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    return sqlite3_bind_null(m_statement, index);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(m_statement, index, value);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(m_statement, index, value);
                else
                    return sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            param);
        if (rc != SQLITE_OK)
            return fail(sqlite_error_to_core(m_connection, rc));
        ++index;
    }
    return {};
}

CoreErrorOr<Step> Statement::step()
{
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return Step::Row;
    if (rc == SQLITE_DONE)
        return Step::Done;
    return fail(sqlite_error_to_core(m_connection, rc));
}

CoreErrorOr<std::uint64_t> Statement::execute()
{
    for (;;) {
        auto stepped = step();
        if (!stepped)
            return fail(std::move(stepped).error());
        if (*stepped == Step::Done)
            break;
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(m_connection));
}

ColumnType Statement::column_type(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

NumberCell Statement::number_cell(int column) const
{
    // NB: SQLite calls the value unprotected; reading it is sound here because a connection is opened without
    // SQLite's mutex and serves one thread at a time under its owner's lock.
    sqlite3_value* value = sqlite3_column_value(m_statement, column);
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
        auto const integer = sqlite3_value_int64(value);
        return { ColumnType::Integer, integer, static_cast<double>(integer) };
    }
    case SQLITE_FLOAT: return { ColumnType::Real, 0, sqlite3_value_double(value) };
    case SQLITE_TEXT: return { ColumnType::Text, 0, 0 };
    case SQLITE_BLOB: return { ColumnType::Blob, 0, 0 };
    default: return {};
    }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(m_statement, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(m_statement, column); }

std::string Statement::column_text(int column) const
{
    auto const* bytes = sqlite3_column_text(m_statement, column);
    int size = sqlite3_column_bytes(m_statement, column);
    if (!bytes)
        return {};
    return std::string { reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(size) };
}

CoreError Statement::wrong_type(int column, std::string_view wanted) const
{
    char const* name = sqlite3_column_name(m_statement, column);
    return binding_error(fmt::format("column {} ({}) holds {}, not {}", column, name ? name : "?",
                                     column_type_name(column_type(column)), wanted));
}

CoreErrorOr<std::optional<std::int64_t>> Statement::optional_int64(int column) const
{
    switch (column_type(column)) {
    case ColumnType::Null: return std::optional<std::int64_t> {};
    case ColumnType::Integer: return std::optional { column_int64(column) };
    default: return fail(wrong_type(column, "an integer"));
    }
}

CoreErrorOr<std::int64_t> Statement::int64(int column) const
{
    if (column_type(column) != ColumnType::Integer)
        return fail(wrong_type(column, "an integer"));
    return column_int64(column);
}

CoreErrorOr<std::optional<double>> Statement::optional_double(int column) const
{
    switch (column_type(column)) {
    case ColumnType::Null: return std::optional<double> {};
    case ColumnType::Integer:
    case ColumnType::Real: return std::optional { column_double(column) };
    default: return fail(wrong_type(column, "a number"));
    }
}

CoreErrorOr<std::string> Statement::text(int column) const
{
    if (column_type(column) != ColumnType::Text)
        return fail(wrong_type(column, "text"));
    return column_text(column);
}

} // namespace ward::core::db

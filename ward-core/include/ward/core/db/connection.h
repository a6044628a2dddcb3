#pragma once

// The thin RAII wrapper over an SQLite connection. Opened without SQLite's own mutex (SQLITE_OPEN_NOMUTEX): a
// connection is used by one thread at a time, which `GuardedConnection` enforces with a mutex of ours. Every
// statement is prepared with positional parameters and bound from values; no outside text ever becomes SQL.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <ward/core/db/statement.h>
#include <ward/core/error/core_error.h>

struct sqlite3;

namespace ward::core::db {

/// The value of a pragma set by this program: a number or a keyword (letters, digits and underscores only).
using PragmaValue = std::variant<std::int64_t, std::string_view>;

class Connection {
public:
    /// Opens a file read-write, creating it when missing, with extended result codes on and without SQLite's
    /// connection mutex. The file and its journal, -wal and -shm files are 0600 whatever the umask.
    static CoreErrorOr<Connection> open(std::filesystem::path const& path);
    /// A private in-memory database, opened the same way.
    static CoreErrorOr<Connection> open_in_memory();

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    /// How long a statement waits for a lock another connection holds before failing as busy.
    CoreErrorOr<void> set_busy_timeout(std::chrono::milliseconds);

    /// A statement from the cache: prepared once per text and reused after it was dropped. The text is this
    /// program's own SQL; values go in as parameters.
    CoreErrorOr<Statement> prepare(std::string_view sql);
    /// Prepares, binds and steps to the end; answers the rows changed.
    CoreErrorOr<std::uint64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
    /// Runs a batch of fixed statements without parameters (schema creation).
    CoreErrorOr<void> execute_batch(std::string_view sql);
    /// "PRAGMA name = value", stepped to the end; answers the first column of the first row as text, when the
    /// pragma answers one (journal_mode reports the mode it took).
    CoreErrorOr<std::optional<std::string>> pragma_update(std::string_view name, PragmaValue value);

    /// Finalizes the cached statements and closes; also done by the destructor.
    void close();
    bool is_open() const;

    sqlite3* handle() const;

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

/// A connection with the mutex that serialises its users; the one way shared connections are reached.
class GuardedConnection {
public:
    explicit GuardedConnection(Connection connection)
        : m_connection(std::move(connection))
    {
    }

    /// The connection, held for as long as the guard lives.
    class Guard {
    public:
        explicit Guard(GuardedConnection& owner)
            : m_lock(owner.m_mutex)
            , m_connection(&owner.m_connection)
        {
        }
        Connection& operator*() const { return *m_connection; }
        Connection* operator->() const { return m_connection; }

    private:
        std::unique_lock<std::mutex> m_lock;
        Connection* m_connection;
    };

    Guard lock() { return Guard { *this }; }

private:
    std::mutex m_mutex;
    Connection m_connection;
};

/// "PRAGMA quick_check(1)" must answer one row "ok" (ASCII case ignored); any other answer fails as a
/// corruption-class `MetricsDb` error "<label>: integrity check failed (<answer>)"; a failure of the pragma
/// itself is passed on.
CoreErrorOr<void> run_quick_check(Connection&, std::string_view label);

/// Sets the journal mode to WAL; unless SQLite then reports "wal" it fails as a `Metrics` error naming the mode
/// it reported.
CoreErrorOr<void> enable_wal_journal(Connection&, std::string_view label);
/// The verdict on the mode SQLite answered to the WAL request: nothing for "wal" (ASCII case ignored), else the
/// refusal `enable_wal_journal` gives. Separate so a refusing file system can be stood in for.
CoreErrorOr<void> check_wal_answer(std::optional<std::string> const& answered, std::string_view label);

} // namespace ward::core::db

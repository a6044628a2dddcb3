#include <ward/core/db/connection.h>

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <ward/core/db/sqlite_error.h>
#include <ward/rt/text.h>

namespace ward::core::db {

namespace {

// Pragma names and keyword values are this program's own words; anything else is refused rather than spliced.
bool is_plain_word(std::string_view word)
{
    if (word.empty())
        return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

constexpr mode_t private_file_mode = 0600;

// Makes a missing database file, empty and 0600, and narrows one of this user's existing regular files to 0600.
// An existing file is never opened: closing any descriptor of a file drops every POSIX lock this process holds on
// it, and SQLite's own connections (a WAL writer's lock on -shm) may hold some. Anything else (a link, another
// user's file, a failure) is left for SQLite's own open to judge and word.
void make_private(std::string const& path, bool create)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT || !create)
            return;
        int fd = -1;
        do
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, private_file_mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            ::close(fd); // New: nobody holds a lock on it yet.
        return;
    }
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) != private_file_mode)
        (void)::fchmodat(AT_FDCWD, path.c_str(), private_file_mode, 0);
}

// NB: SQLite creates a database with 0644 less the umask, and gives its journal, -wal and -shm files the mode of the
// database file: a database made 0600 beforehand keeps all of them private. An empty file is a new database to
// SQLite, so creating it first changes nothing else; files of an earlier build are narrowed the same way.
void prepare_private_files(std::filesystem::path const& path)
{
    make_private(path.native(), true);
    for (char const* suffix : { "-wal", "-shm", "-journal" })
        make_private(path.native() + suffix, false);
}

} // namespace

struct Connection::Impl {
    struct Cached {
        std::string sql;
        sqlite3_stmt* statement { nullptr };
        bool in_use { false };
    };

    sqlite3* db { nullptr };
    std::vector<Cached> cache;

    static void give_back(void* owner, sqlite3_stmt* statement)
    {
        auto* impl = static_cast<Impl*>(owner);
        for (auto& entry : impl->cache)
            if (entry.statement == statement) {
                entry.in_use = false;
                return;
            }
        sqlite3_finalize(statement);
    }

    void close()
    {
        for (auto& entry : cache) {
            assert(!entry.in_use && "a statement outlived its connection");
            sqlite3_finalize(entry.statement);
        }
        cache.clear();
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }

    ~Impl() { close(); }
};

namespace {

CoreErrorOr<Connection> open_with(char const* name, int extra_flags, auto make)
{
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | extra_flags;
    int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        auto error = sqlite_error_to_core(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return make(db);
}

} // namespace

Connection::Connection(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

CoreErrorOr<Connection> Connection::open(std::filesystem::path const& path)
{
    prepare_private_files(path);
    return open_with(path.c_str(), 0, [](sqlite3* db) {
        auto impl = std::make_unique<Impl>();
        impl->db = db;
        return Connection { std::move(impl) };
    });
}

CoreErrorOr<Connection> Connection::open_in_memory()
{
    return open_with(":memory:", SQLITE_OPEN_MEMORY, [](sqlite3* db) {
        auto impl = std::make_unique<Impl>();
        impl->db = db;
        return Connection { std::move(impl) };
    });
}

sqlite3* Connection::handle() const { return m_impl ? m_impl->db : nullptr; }

bool Connection::is_open() const { return handle() != nullptr; }

void Connection::close()
{
    if (m_impl)
        m_impl->close();
}

CoreErrorOr<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout)
{
    int rc = sqlite3_busy_timeout(handle(), static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK)
        return fail(sqlite_error_to_core(handle(), rc));
    return {};
}

CoreErrorOr<Statement> Connection::prepare(std::string_view sql)
{
    assert(is_open());
    for (auto& entry : m_impl->cache)
        if (!entry.in_use && entry.sql == sql) {
            entry.in_use = true;
            return Statement { m_impl->db, entry.statement, m_impl.get(), &Impl::give_back };
        }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(m_impl->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK)
        return fail(sqlite_error_to_core(m_impl->db, rc));
    if (!statement)
        return fail(binding_error("the statement text holds no statement"));
    m_impl->cache.push_back({ std::string { sql }, statement, true });
    return Statement { m_impl->db, statement, m_impl.get(), &Impl::give_back };
}

CoreErrorOr<std::uint64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params)
{
    auto statement = prepare(sql);
    if (!statement)
        return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(params); !bound)
        return fail(std::move(bound).error());
    return statement->execute();
}

CoreErrorOr<void> Connection::execute_batch(std::string_view sql)
{
    std::string const text { sql };
    char* message = nullptr;
    int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail(sqlite_error_to_core(rc, std::move(reason)));
    }
    return {};
}

CoreErrorOr<std::optional<std::string>> Connection::pragma_update(std::string_view name, PragmaValue value)
{
    std::string sql;
    if (auto const* number = std::get_if<std::int64_t>(&value)) {
        sql = fmt::format("PRAGMA {} = {}", name, *number);
    } else {
        auto word = std::get<std::string_view>(value);
        if (!is_plain_word(word))
            return fail(binding_error(fmt::format("the pragma value {:?} is not a plain keyword", word)));
        sql = fmt::format("PRAGMA {} = {}", name, word);
    }
    if (!is_plain_word(name))
        return fail(binding_error(fmt::format("the pragma name {:?} is not a plain word", name)));
    // NB: a pragma statement is not kept in the cache: SQLite cannot bind its value, so each text is its own.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK)
        return fail(sqlite_error_to_core(handle(), rc));
    Statement statement { handle(), raw, nullptr, nullptr };
    std::optional<std::string> answer;
    for (;;) {
        auto stepped = statement.step();
        if (!stepped)
            return fail(std::move(stepped).error());
        if (*stepped == Step::Done)
            break;
        if (!answer)
            answer = statement.column_text(0);
    }
    return answer;
}

CoreErrorOr<void> run_quick_check(Connection& connection, std::string_view label)
{
    auto statement = connection.prepare("PRAGMA quick_check(1)");
    if (!statement)
        return fail(std::move(statement).error());
    std::vector<std::string> answers;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped)
            return fail(std::move(stepped).error());
        if (*stepped == Step::Done)
            break;
        answers.push_back(statement->column_text(0));
    }
    if (answers.size() == 1 && rt::equals_ignoring_ascii_case(answers.front(), "ok"))
        return {};
    std::string answer;
    for (auto const& line : answers)
        answer += (answer.empty() ? "" : "; ") + line;
    return fail(CoreError::metrics_db(fmt::format("{}: integrity check failed ({})", label, answer), SqliteErrorClass::DatabaseCorrupt));
}

CoreErrorOr<void> enable_wal_journal(Connection& connection, std::string_view label)
{
    auto mode = connection.pragma_update("journal_mode", std::string_view { "WAL" });
    if (!mode)
        return fail(std::move(mode).error());
    return check_wal_answer(*mode, label);
}

CoreErrorOr<void> check_wal_answer(std::optional<std::string> const& answered, std::string_view label)
{
    std::string reported = answered.value_or("");
    if (!rt::equals_ignoring_ascii_case(reported, "wal"))
        return fail(CoreError::metrics(fmt::format("{}: WAL journaling was refused (journal_mode is \"{}\"); this is often a network or "
                                                   "redirected folder that cannot support WAL",
                                                   label, reported)));
    return {};
}

} // namespace ward::core::db

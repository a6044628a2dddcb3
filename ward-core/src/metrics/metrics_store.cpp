#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/text.h>

#include <charconv>
#include <fmt/format.h>
#include <system_error>
#include "write_guard.h"
#include <ward/rt/clock.h>

namespace ward::core::metrics {

namespace {

// The version a file was made with must be one this build can write into.
CoreErrorOr<std::optional<std::string>> checked_version(db::Connection& writer)
{
    auto stored = read_metrics_schema_version(writer);
    if (!stored || !*stored)
        return stored;
    auto number = rt::parse_u32(**stored);
    if (!number)
        return fail(CoreError::metrics(fmt::format("metrics db: unreadable schema_version {}", **stored)));
    if (*number > schema_version)
        return fail(CoreError::metrics(
                        fmt::format("metrics db schema_version {} is newer than this build supports (expected {})", *number, schema_version))
                        .with_cause(ErrorCause::NewerFormat));
    return stored;
}

CoreErrorOr<db::Connection> open_connection(std::filesystem::path const& path)
{
    auto connection = db::Connection::open(path);
    if (!connection)
        return connection;
    if (auto timeout = connection->set_busy_timeout(busy_timeout); !timeout)
        return fail(std::move(timeout).error());
    return connection;
}

// The database's own tables, SQLite's internal ones not counted.
CoreErrorOr<std::int64_t> count_own_tables(db::Connection& connection)
{
    auto count = connection.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!count)
        return fail(std::move(count).error());
    if (auto row = count->step(); !row)
        return fail(std::move(row).error());
    return count->column_int64(0);
}

} // namespace

MetricsStore::MetricsStore(db::Connection writer, db::Connection reader, bool init_pending, rt::Clock const& clock)
    : m_writer(std::move(writer))
    , m_reader(std::move(reader))
    , m_init_pending(init_pending)
    , m_clock(clock)
{
}

std::string_view write_op_label(WriteOp op)
{
    switch (op) {
    case WriteOp::Init: return "metrics init";
    case WriteOp::Insert: return "metrics insert";
    case WriteOp::Prune: return "metrics prune";
    case WriteOp::Clear: return "metrics clear";
    }
    return "metrics write";
}

CoreErrorOr<std::shared_ptr<MetricsStore>> open_metrics_store(std::filesystem::path const& data_folder)
{
    return open_metrics_store(data_folder, rt::real_clock());
}

CoreErrorOr<std::shared_ptr<MetricsStore>> open_metrics_store(std::filesystem::path const& data_folder, rt::Clock const& clock)
{
    auto const path = data_folder / "metrics.db";
    std::error_code ec;
    bool const existed = std::filesystem::is_regular_file(path, ec);

    auto writer = open_connection(path);
    if (!writer)
        return fail(std::move(writer).error());
    auto version = checked_version(*writer);
    if (!version)
        return fail(std::move(version).error());
    if (auto synchronous = writer->pragma_update("synchronous", std::string_view { "NORMAL" }); !synchronous)
        return fail(std::move(synchronous).error());
    if (!existed)
        if (auto schema = init_metrics_schema(*writer, *version ? WriteVersion::No : WriteVersion::Yes); !schema)
            return fail(std::move(schema).error());
    auto reader = open_connection(path);
    if (!reader)
        return fail(std::move(reader).error());
    return std::make_shared<MetricsStore>(std::move(*writer), std::move(*reader), existed, clock);
}

CoreErrorOr<std::optional<std::string>> read_metrics_schema_version(db::Connection& connection)
{
    auto has_meta = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    if (!has_meta)
        return fail(std::move(has_meta).error());
    auto found = has_meta->step();
    if (!found)
        return fail(std::move(found).error());
    if (*found == db::Step::Done)
        return std::optional<std::string> {};

    auto value = connection.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (!value)
        return fail(std::move(value).error());
    auto row = value->step();
    if (!row)
        return fail(std::move(row).error());
    if (*row == db::Step::Done)
        return std::optional<std::string> {};
    auto text = value->text(0);
    if (!text)
        return fail(std::move(text).error());
    return std::optional { std::move(*text) };
}

CoreErrorOr<void> init_metrics_schema(db::Connection& connection, WriteVersion write_version)
{
    auto tables = count_own_tables(connection);
    if (!tables)
        return fail(std::move(tables).error());
    bool const has_tables = *tables > 0;

    // NB: SQLite fixes the vacuum mode when the first table is made; later it can only change by a full VACUUM.
    if (!has_tables)
        if (auto mode = connection.pragma_update("auto_vacuum", std::int64_t { 2 }); !mode)
            return fail(std::move(mode).error());
    if (auto wal = db::enable_wal_journal(connection, "metrics db"); !wal)
        return wal;
    auto created = connection.execute_batch(
        "CREATE TABLE IF NOT EXISTS metrics ("
        " instance TEXT NOT NULL,"
        " ts_ms INTEGER NOT NULL,"
        " rss_mb REAL,"
        " cpu_pct REAL,"
        " players INTEGER,"
        " serverfps REAL,"
        " frametime_ms REAL"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_metrics_instance_ts ON metrics (instance, ts_ms);"
        "CREATE TABLE IF NOT EXISTS meta ("
        " key TEXT PRIMARY KEY,"
        " value TEXT NOT NULL"
        ");");
    if (!created)
        return created;
    if (write_version == WriteVersion::Yes) {
        auto const text = std::to_string(schema_version);
        auto inserted = connection.execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?1)", { std::string_view { text } });
        if (!inserted)
            return fail(std::move(inserted).error());
    }
    return {};
}

CoreErrorOr<void> check_metrics_integrity(MetricsStore& store)
{
    CoreErrorOr<void> checked;
    {
        auto reader = store.reader().lock();
        checked = db::run_quick_check(*reader, "metrics db");
    }
    if (!checked) {
        auto const& error = checked.error();
        if (error.is(CoreErrorKind::MetricsDb)
            && (error.db_code() == SqliteErrorClass::DatabaseCorrupt || error.db_code() == SqliteErrorClass::NotADatabase))
            store.set_integrity_failed();
        return checked;
    }
    return refuse_if_damaged(store, WriteOp::Init);
}

CoreErrorOr<void> finish_pending_schema(MetricsStore& store)
{
    if (auto refused = refuse_if_damaged(store, WriteOp::Init); !refused)
        return refused;
    auto writer = store.writer().lock();
    if (!store.init_pending())
        return {};
    auto version = read_metrics_schema_version(*writer);
    if (!version)
        return fail(std::move(version).error());
    if (auto schema = init_metrics_schema(*writer, *version ? WriteVersion::No : WriteVersion::Yes); !schema)
        return schema;
    store.clear_init_pending();
    return {};
}

CoreErrorOr<void> check_metrics_store(MetricsStore& store)
{
    if (auto checked = check_metrics_integrity(store); !checked)
        return checked;
    return finish_pending_schema(store);
}

bool is_newer_than_build_error(CoreError const& error)
{
    return error.has_cause(ErrorCause::NewerFormat);
}

} // namespace ward::core::metrics

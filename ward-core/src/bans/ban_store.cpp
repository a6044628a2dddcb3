/*
 * Keeps each instance's bans in one SQLite table, a row per instance and userid, trimmed to the
 * newest rows_per_instance. open_ban_store checks the file, brings its schema up to date and hands
 * the connection to a BanStore. The other functions reach the connection through the store's lock
 * and hold it until they return, so a record's transaction is not mixed with another call's
 * statements. Failures come back as CoreError values from whichever step met them.
 */
#include <ward/core/bans/ban_store.h>

#include <fmt/format.h>
#include <ward/core/db/sqlite_error.h>
#include <ward/rt/clock.h>

namespace ward::core::bans {

namespace {

constexpr std::string_view label = "bans db";

// NB: the index has the columns and directions of the recency order, which the list and both prunes walk.
constexpr std::string_view schema_sql = "CREATE TABLE IF NOT EXISTS bans ("
                                        " instance TEXT NOT NULL,"
                                        " userid TEXT NOT NULL,"
                                        " name TEXT NOT NULL,"
                                        " reason TEXT NOT NULL,"
                                        " at_ms INTEGER NOT NULL,"
                                        " PRIMARY KEY (instance, userid)"
                                        ");"
                                        "CREATE INDEX IF NOT EXISTS bans_instance_recency ON bans (instance, at_ms DESC, userid ASC);";

// Numbers each instance's rows from 1, newest first, and deletes those numbered past the cap. With
// a cap of 2 and times 30, 20, 20, the second 20 in userid order gets number 3 and goes. The order
// must match list_bans, or rows it would show are deleted.
constexpr std::string_view cap_sql = "DELETE FROM bans WHERE rowid IN ("
                                     " SELECT rowid FROM ("
                                     "  SELECT rowid, ROW_NUMBER() OVER (PARTITION BY instance ORDER BY at_ms DESC, userid ASC) AS recency"
                                     "  FROM bans"
                                     " ) WHERE recency > ?1"
                                     ")";

// A repeated ban overwrites the name, reason and time, even with an earlier time, and adds no row.
constexpr std::string_view upsert_sql = "INSERT INTO bans (instance, userid, name, reason, at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"
                                        " ON CONFLICT (instance, userid) DO UPDATE SET"
                                        " name = excluded.name, reason = excluded.reason, at_ms = excluded.at_ms";

// OFFSET skips the rows to keep; SQLite accepts it only after a LIMIT, and -1 means no limit.
// Keeping 2 of the times 30, 20, 10 skips 30 and 20 and deletes 10.
constexpr std::string_view prune_sql = "DELETE FROM bans WHERE instance = ?1 AND userid IN ("
                                       " SELECT userid FROM bans WHERE instance = ?1"
                                       " ORDER BY at_ms DESC, userid ASC LIMIT -1 OFFSET ?2"
                                       ")";

CoreErrorOr<std::int64_t> read_user_version(db::Connection& connection)
{
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement)
        return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row)
        return fail(std::move(row).error());
    if (*row == db::Step::Done)
        return fail(db::binding_error("PRAGMA user_version answered no row"));
    return statement->column_int64(0);
}

// The failure SQLite would give for a step the test seam fails.
CoreError injected_failure(RecordStep step)
{
    auto const* what = step == RecordStep::Upsert ? "upsert" : step == RecordStep::Prune ? "prune" : "commit";
    return CoreError::metrics_db(fmt::format("disk I/O error (injected {} failure)", what), SqliteErrorClass::IoFailure);
}

// When the store names this step as the failing one, work is not run at all, so an injected Commit
// failure leaves the transaction open for the caller to roll back. What work answers on success,
// such as a row count, is dropped.
CoreErrorOr<void> run_record_step(BanStore const& store, RecordStep step, auto work)
{
    if (store.failing_record_step() == step)
        return fail(injected_failure(step));
    auto done = work();
    if (!done)
        return fail(std::move(done).error());
    return {};
}

} // namespace

CoreErrorOr<std::shared_ptr<BanStore>> open_ban_store(std::filesystem::path const& path)
{
    auto connection = db::Connection::open(path);
    if (!connection)
        return fail(std::move(connection).error());
    // Set before the first query, so the statements below wait up to 5 seconds for another
    // connection's lock instead of failing at once.
    if (auto timeout = connection->set_busy_timeout(std::chrono::milliseconds { 5000 }); !timeout)
        return fail(std::move(timeout).error());
    if (auto checked = db::run_quick_check(*connection, label); !checked)
        return fail(std::move(checked).error());
    auto version = read_user_version(*connection);
    if (!version)
        return fail(std::move(version).error());
    // Refused before the journal mode, schema or rows are touched, so a newer build's file keeps
    // its format. A new file reads as version 0.
    if (*version > schema_version)
        return fail(CoreError::metrics(fmt::format("bans db user_version {} is newer than this build supports (expected {})", *version,
                                                   schema_version))
                        .with_cause(ErrorCause::NewerFormat));
    if (auto wal = db::enable_wal_journal(*connection, label); !wal)
        return fail(std::move(wal).error());
    if (auto schema = connection->execute_batch(schema_sql); !schema)
        return fail(std::move(schema).error());
    if (*version != schema_version) {
        // Comes after the schema batch, so the table exists even in a new file.
        if (auto cleaned = connection->execute("DELETE FROM bans WHERE userid = '' OR instance = ''"); !cleaned)
            return fail(std::move(cleaned).error());
        // Marked last: an open that stops before this line leaves the old version in place, and
        // the next one repeats the cleanup.
        if (auto set = connection->pragma_update("user_version", schema_version); !set)
            return fail(std::move(set).error());
    }
    // Runs on every open and over all instances, whereas recording a ban prunes only its own
    // instance.
    if (auto capped = connection->execute(cap_sql, { rows_per_instance }); !capped)
        return fail(std::move(capped).error());
    return std::make_shared<BanStore>(std::move(*connection));
}

CoreErrorOr<void> record_ban(BanStore& store, InstanceId instance, std::string_view userid, std::string_view name, std::string_view reason)
{
    return record_ban_at(store, instance, userid, name, reason, rt::wall_clock_unix_ms());
}

CoreErrorOr<void> record_ban_at(BanStore& store, InstanceId instance, std::string_view userid, std::string_view name, std::string_view reason,
                                std::uint64_t at_ms)
{
    // Checked before the lock and BEGIN, so refused keys leave no transaction to undo.
    auto keys = require_ban_keys(instance, userid);
    if (!keys)
        return fail(std::move(keys).error());
    auto const& [instance_text, id] = *keys;
    auto connection = store.connection().lock();
    // The upsert, prune and COMMIT stand or fall together. DEFERRED takes no database lock until
    // the first statement needs one, so contention shows up at the upsert.
    if (auto begun = connection->execute("BEGIN DEFERRED"); !begun)
        return fail(std::move(begun).error());
    auto const stored_name = sanitize_ban_field("name", name, name_max_chars);
    auto const stored_reason = sanitize_ban_field("reason", reason, reason_max_chars);
    // SQLite integers are signed. Without the clamp, the largest uint64 would be stored as -1,
    // sort as the oldest ban and read back as 0.
    auto const at = static_cast<std::int64_t>(std::min<std::uint64_t>(at_ms, INT64_MAX));

    auto written = run_record_step(store, RecordStep::Upsert, [&] {
        return connection->execute(upsert_sql, { std::string_view { instance_text }, std::string_view { id }, std::string_view { stored_name },
                                                 std::string_view { stored_reason }, at });
    });
    // Comes after the upsert so that the new row counts too; in a full instance, a ban dated
    // earlier than all the kept rows is itself pruned.
    if (written)
        written = run_record_step(store, RecordStep::Prune,
                                  [&] { return connection->execute(prune_sql, { std::string_view { instance_text }, rows_per_instance }); });
    if (written)
        written = run_record_step(store, RecordStep::Commit, [&] { return connection->execute("COMMIT"); });
    if (!written) {
        // Sent while still inside the transaction; its own failure changes nothing the caller could act on.
        (void)connection->execute("ROLLBACK");
        return written;
    }
    return {};
}

CoreErrorOr<bool> delete_ban(BanStore& store, InstanceId instance, std::string_view userid)
{
    auto keys = require_ban_keys(instance, userid);
    if (!keys)
        return fail(std::move(keys).error());
    auto connection = store.connection().lock();
    auto deleted = connection->execute("DELETE FROM bans WHERE instance = ?1 AND userid = ?2",
                                       { std::string_view { keys->first }, std::string_view { keys->second } });
    if (!deleted)
        return fail(std::move(deleted).error());
    // Deleting a ban that is not there answers false, not an error.
    return *deleted > 0;
}

CoreErrorOr<std::vector<BanRecord>> list_bans(BanStore& store, InstanceId instance)
{
    auto const text = instance.text();
    auto connection = store.connection().lock();
    auto statement = connection->prepare("SELECT userid, name, reason, at_ms FROM bans WHERE instance = ?1"
                                         " ORDER BY at_ms DESC, userid ASC LIMIT ?2");
    if (!statement)
        return fail(std::move(statement).error());
    // The limit holds the answer to the cap even if the table has more rows.
    if (auto bound = statement->bind_all({ std::string_view { text }, rows_per_instance }); !bound)
        return fail(std::move(bound).error());
    std::vector<BanRecord> rows;
    for (;;) {
        auto stepped = statement->step();
        // An error part way drops the rows gathered so far; the caller gets the full list or a
        // failure.
        if (!stepped)
            return fail(std::move(stepped).error());
        if (*stepped == db::Step::Done)
            break;
        auto userid = statement->text(0);
        if (!userid)
            return fail(std::move(userid).error());
        auto name = statement->text(1);
        if (!name)
            return fail(std::move(name).error());
        auto reason = statement->text(2);
        if (!reason)
            return fail(std::move(reason).error());
        auto at = statement->int64(3);
        if (!at)
            return fail(std::move(at).error());
        // A negative time would turn into a huge unsigned one, -5 into 18446744073709551611, so it
        // reads as 0.
        rows.push_back({ std::move(*userid), std::move(*name), std::move(*reason), *at <= 0 ? 0 : static_cast<std::uint64_t>(*at) });
    }
    return rows;
}

CoreErrorOr<std::uint64_t> clear_instance_bans(BanStore& store, InstanceId instance)
{
    auto const text = instance.text();
    auto connection = store.connection().lock();
    return connection->execute("DELETE FROM bans WHERE instance = ?1", { std::string_view { text } });
}

CoreErrorOr<void> BanStore::clear_instance_bans(InstanceId id)
{
    // The bans:: prefix is needed: inside the class, the bare name finds this method and hides the
    // free function. The count of deleted rows is dropped.
    auto cleared = bans::clear_instance_bans(*this, id);
    if (!cleared)
        return fail(std::move(cleared).error());
    return {};
}

} // namespace ward::core::bans

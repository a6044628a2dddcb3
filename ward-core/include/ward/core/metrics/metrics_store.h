#pragma once

// `metrics.db`: the samples behind the window's history charts. One writer and one reader connection on the
// same WAL file, each under its own lock and never held together, so a chart query reads while a sample is
// written. Every call blocks: callers run them on the blocking pool.
//
// A file that existed before this start is not written, not even its schema, until its integrity check has
// passed (`check_metrics_store`); a file found damaged is never written while the program runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/db/connection.h>
#include <ward/core/error/core_error.h>
#include <ward/core/metrics/metric_point.h>
#include <ward/core/model/uuid.h>

namespace ward::rt {
class Clock;
}

namespace ward::core::metrics {

/// This build's schema version, stored as text in `meta`.
inline constexpr std::uint32_t schema_version = 1;
/// How long either connection waits for the other's lock.
inline constexpr std::chrono::milliseconds busy_timeout { 5000 };
/// Pages an incremental vacuum hands back to the file system per prune or delete.
inline constexpr std::int64_t vacuum_step_pages = 256;

/// The shared store of `metrics.db`, held by reference counting; the last holder closes both connections.
class MetricsStore {
public:
    MetricsStore(db::Connection writer, db::Connection reader, bool init_pending, rt::Clock const& clock);

    /// Schema set-up, inserts, prunes and per-instance deletes.
    db::GuardedConnection& writer() { return m_writer; }
    /// The start-up integrity check and range queries.
    db::GuardedConnection& reader() { return m_reader; }

    /// True while a file that existed at the open waits for its integrity check; writes are refused meanwhile.
    bool init_pending() const { return m_init_pending.load(); }
    /// True once the start-up check found the file damaged; never cleared while the program runs.
    bool integrity_failed() const { return m_integrity_failed.load(); }

    rt::Clock const& clock() const { return m_clock; }
    /// Wall-clock ms of the last warning about unreadable values; read and replaced without a lock.
    std::atomic<std::uint64_t>& last_unreadable_warn_ms() { return m_last_unreadable_warn_ms; }

    // For the check and its tests.
    void set_integrity_failed() { m_integrity_failed.store(true); }
    void clear_init_pending() { m_init_pending.store(false); }

private:
    db::GuardedConnection m_writer;
    db::GuardedConnection m_reader;
    std::atomic<bool> m_init_pending;
    std::atomic<bool> m_integrity_failed { false };
    std::atomic<std::uint64_t> m_last_unreadable_warn_ms { 0 };
    rt::Clock const& m_clock;
};

/// The write operations, each named by its label in refusals.
enum class WriteOp : std::uint8_t { Init, Insert, Prune, Clear };
std::string_view write_op_label(WriteOp);

/// Opens `metrics.db` in the data folder: the writer, its schema version check, `synchronous` NORMAL, the schema
/// of a new file at once, then the reader. Prunes and warnings read the machine's clock.
CoreErrorOr<std::shared_ptr<MetricsStore>> open_metrics_store(std::filesystem::path const& data_folder);
/// As above with another clock (tests); it must outlive the store.
CoreErrorOr<std::shared_ptr<MetricsStore>> open_metrics_store(std::filesystem::path const& data_folder, rt::Clock const& clock);

/// The stored version text; none when `meta` or its row is missing.
CoreErrorOr<std::optional<std::string>> read_metrics_schema_version(db::Connection&);

/// Whether `init_metrics_schema` writes the version row: exactly when the file had none.
enum class WriteVersion : std::uint8_t { No, Yes };

/// `auto_vacuum` incremental while the file holds no table, WAL, the tables and index, and the version row.
CoreErrorOr<void> init_metrics_schema(db::Connection&, WriteVersion);

/// The start-up check in its two halves, for callers that report them as separate steps: the quick check on the
/// reader (a corrupt or not-a-database answer sets `integrity_failed`), then the pending schema set-up on the
/// writer (clears `init_pending`; a failure leaves it set).
CoreErrorOr<void> check_metrics_integrity(MetricsStore&);
CoreErrorOr<void> finish_pending_schema(MetricsStore&);
/// Both halves in order.
CoreErrorOr<void> check_metrics_store(MetricsStore&);

/// Deletes the samples older than the retention, counted back from the earlier of now and the newest sample.
CoreErrorOr<std::uint64_t> prune_metrics(MetricsStore&, std::uint32_t retention_days);

/// Hands up to 256 free pages back to the file system; a failure is only logged.
void metrics_incremental_vacuum(db::Connection&);

/// What became of one sample.
enum class InsertOutcome : std::uint8_t {
    Written,
    /// The file waits for its integrity check; the sample is dropped without a word (the next tick writes).
    DeferredUntilChecked,
};

/// Appends one sample of an instance.
CoreErrorOr<InsertOutcome> insert_metric_sample(MetricsStore&, InstanceId const&, MetricPoint const&);

/// Removes every sample of an instance; answers the rows removed.
CoreErrorOr<std::uint64_t> delete_instance_metrics(MetricsStore&, InstanceId const&);


/// True for the refusal of a file from a newer build.
bool is_newer_than_build_error(CoreError const&);

} // namespace ward::core::metrics

#pragma once

// A real metrics.db on disk under a fixed manual clock, and rows written straight into it (any storage class,
// as a file edited by hand may hold).

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include <ward/core/db/connection.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/clock.h>
#include <ward/testing/temp_dir.h>

namespace metrics_test_support {

using ward::core::db::Param;

inline constexpr std::int64_t day_ms = 86'400'000;
/// The fixture clock's wall-clock time.
inline constexpr std::int64_t now_ms = 1'750'000'000'000;

/// One row as stored: each column any storage class.
struct StoredRow {
    Param ts_ms;
    Param rss_mb { nullptr };
    Param cpu_pct { nullptr };
    Param players { nullptr };
    Param serverfps { nullptr };
    Param frametime_ms { nullptr };
};

inline StoredRow sample(std::int64_t ts, double rss, std::int64_t players)
{
    return { ts, rss, rss / 100.0, players, 60.0, 16.5 };
}

struct MetricsDir {
    ward::testing::TempDir dir { "metrics-test" };
    ward::rt::ManualClock clock { ward::rt::Clock::SystemTime { std::chrono::milliseconds { now_ms } } };

    std::filesystem::path file() const { return dir / "metrics.db"; }

    std::shared_ptr<ward::core::metrics::MetricsStore> open()
    {
        auto store = ward::core::metrics::open_metrics_store(dir.path, clock);
        EXPECT_TRUE(store) << store.error().text();
        return store ? *store : nullptr;
    }

    /// Opens and passes the start-up check, as every start does.
    std::shared_ptr<ward::core::metrics::MetricsStore> open_checked()
    {
        auto store = open();
        if (store) {
            auto checked = ward::core::metrics::check_metrics_store(*store);
            EXPECT_TRUE(checked) << checked.error().text();
        }
        return store;
    }
};

/// Writes the rows of one instance in one transaction, values bound as given.
inline void seed(ward::core::metrics::MetricsStore& store, std::string_view instance, std::vector<StoredRow> const& rows)
{
    auto writer = store.writer().lock();
    ASSERT_TRUE(writer->execute_batch("BEGIN;"));
    for (auto const& row : rows) {
        auto inserted = writer->execute(
            "INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            { instance, row.ts_ms, row.rss_mb, row.cpu_pct, row.players, row.serverfps, row.frametime_ms });
        ASSERT_TRUE(inserted) << inserted.error().text();
    }
    ASSERT_TRUE(writer->execute_batch("COMMIT;"));
}

/// The first column of the first row of a query on the store's writer, as text.
inline std::string writer_answer(ward::core::metrics::MetricsStore& store, std::string_view sql)
{
    auto writer = store.writer().lock();
    auto statement = writer->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    if (!statement)
        return {};
    auto row = statement->step();
    EXPECT_TRUE(row && *row == ward::core::db::Step::Row) << sql;
    return statement->column_text(0);
}

enum class Damage { OverwrittenPages, TextFile };

// Overwrites the tail pages of a file full of samples, or the whole file with text, in place.
inline void damage(std::filesystem::path const& path, Damage how)
{
    auto size = std::filesystem::file_size(path);
    std::fstream file { path, std::ios::in | std::ios::out | std::ios::binary };
    if (how == Damage::OverwrittenPages) {
        file.seekp(static_cast<std::streamoff>(size - 16 * 4096));
        file << std::string(8 * 4096, '\x5a');
    } else {
        file.seekp(0);
        for (std::size_t written = 0; written < size; written += 32)
            file << "these are notes, not a database\n";
    }
}

} // namespace metrics_test_support

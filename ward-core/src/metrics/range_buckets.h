#pragma once
// The averaged points of a bucketed range query, formed in C++ while the rows of the range are stepped once in
// time order. Each number is formed the way SQLite formed it when one GROUP BY statement did this work, so a
// chart reads the same as before: the bucket is computed in the same floating-point steps, and a mean is a
// running double sum in row order over the count (SQLite's AVG), so the same rows in the same order give the same
// bits.

#include <cstdint>
#include <optional>
#include <vector>
#include <ward/core/metrics/metric_point.h>

namespace ward::core::metrics {

/// Which bucket of the range a sample time falls into: min(limit − 1, ((ts − from) / (to − from)) × limit) in
/// doubles, cut toward zero; 0 when to ≤ from or the limit is at most 1. `from` ≤ ts ≤ `to`, both at most the
/// largest signed 64-bit integer.
class BucketRule {
public:
    BucketRule(std::int64_t from, std::int64_t to, std::int64_t limit);

    std::int64_t bucket_of(std::int64_t ts) const;
    /// A time stored as a REAL (a file edited by hand): the offset is taken in doubles, as SQLite subtracts it.
    std::int64_t bucket_of(double ts) const;

private:
    std::int64_t bucket_of_offset(double offset) const;

    std::int64_t m_from;
    std::int64_t m_limit;
    double m_span { 0 };
    bool m_single { false };
};

/// A mean as SQLite's AVG forms it: the sum of the values as doubles in the order they came, over their count;
/// none for no value, and none for a NaN mean (SQLite answers a NaN as NULL). NB: that is SQLite before 3.43
/// (Debian 12 ships 3.40); later versions compensate the sum, and the reference test would show the difference.
class SqliteMean {
public:
    void add(double value)
    {
        m_sum += value;
        ++m_count;
    }
    std::optional<double> value() const;

private:
    double m_sum { 0 };
    std::int64_t m_count { 0 };
};

/// SQLite's CAST of a REAL to INTEGER: cut toward zero, held within the signed 64-bit range.
std::int64_t sqlite_real_to_integer(double);
/// SQLite's ROUND(x) with no digits: half away from zero; a value past 2^52 has no fraction and stays.
double sqlite_round(double);

/// One readable row of the range as stepped: a time (INTEGER or REAL) and the measures that are numbers.
struct SteppedRow {
    std::int64_t bucket { 0 };
    double ts { 0 }; // The time as SQLite's AVG adds it.
    std::optional<double> rss_mb;
    std::optional<double> cpu_pct;
    std::optional<std::int64_t> players;
    std::optional<double> serverfps;
    std::optional<double> frametime_ms;
};

/// The buckets of one range, filled row by row and answered in bucket order.
class RangeBuckets {
public:
    void add(SteppedRow const&);
    /// One point per bucket that holds a row, ascending, at most `limit`.
    std::vector<MetricPoint> points(std::uint32_t limit) const;

private:
    struct Bucket {
        std::int64_t index { 0 };
        SqliteMean ts;
        SqliteMean rss_mb;
        SqliteMean cpu_pct;
        SqliteMean players;
        SqliteMean serverfps;
        SqliteMean frametime_ms;
    };
    static Bucket opened(std::int64_t index);
    Bucket& bucket(std::int64_t index);

    // Ascending by index. Rows come in time order and the bucket grows with the time, so a row nearly always
    // belongs to the last bucket or opens the next one.
    std::vector<Bucket> m_buckets;
};

} // namespace ward::core::metrics

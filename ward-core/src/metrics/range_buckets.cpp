/*
 * Turns the stepped rows of a range into averaged points. A row's time is first mapped to a bucket
 * number, then its measures are added to that bucket's running means, and at the end each bucket
 * is read out as one point. The conversion and rounding helpers serve both ends: they cut the
 * bucket position to an integer and bring averaged times and player counts back to whole numbers.
 */
#include "metrics/range_buckets.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ward::core::metrics {

// A range without width, or one with a single bucket, leaves m_span at 0; both forms of bucket_of
// answer 0 before they could divide by it.
BucketRule::BucketRule(std::int64_t from, std::int64_t to, std::int64_t limit)
    : m_from(from)
    , m_limit(limit)
    , m_single(to <= from || limit <= 1)
{
    // NB: both ends are at least 0, so to − from cannot overflow.
    if (!m_single)
        m_span = static_cast<double>(to - from);
}

std::int64_t BucketRule::bucket_of(std::int64_t ts) const
{
    if (m_single)
        return 0;
    // Subtracted as integers, so the offset is exact before it becomes a double.
    return bucket_of_offset(static_cast<double>(ts - m_from));
}

std::int64_t BucketRule::bucket_of(double ts) const
{
    if (m_single)
        return 0;
    return bucket_of_offset(ts - static_cast<double>(m_from));
}

std::int64_t BucketRule::bucket_of_offset(double offset) const
{
    // Divided first, then multiplied, each step rounded to a double: the order the statement wrote it in.
    double const position = offset / m_span;
    // For a range of 0 to 1000 with 10 buckets, 250 scales to 2.5 and lands in bucket 2; 1000
    // scales to 10 and is held to bucket 9.
    double const scaled = position * static_cast<double>(m_limit);
    return std::min(m_limit - 1, sqlite_real_to_integer(scaled));
}

std::optional<double> SqliteMean::value() const
{
    if (m_count == 0)
        return std::nullopt;
    double const mean = m_sum / static_cast<double>(m_count);
    // A sum can turn NaN even from values that are not, such as plus and minus infinity.
    if (std::isnan(mean))
        return std::nullopt;
    return mean;
}

std::int64_t sqlite_real_to_integer(double value)
{
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    if (value <= static_cast<double>(lowest))
        return lowest;
    // As a double, highest rounds up to 2^63, so this also catches the one value just past the
    // range, whose cast would be undefined.
    if (value >= static_cast<double>(highest))
        return highest;
    // NaN fails both comparisons above and must be caught before the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<std::int64_t>(value);
}

double sqlite_round(double value)
{
    constexpr double no_fraction = 4503599627370496.0; // 2^52: from here on every double is whole.
    if (value < -no_fraction || value > no_fraction)
        return value;
    // The cast cuts toward zero, so the half is added away from zero first: 2.5 becomes 3 and -2.5
    // becomes -3.
    return static_cast<double>(static_cast<std::int64_t>(value + (value < 0 ? -0.5 : 0.5)));
}

RangeBuckets::Bucket RangeBuckets::opened(std::int64_t index)
{
    Bucket bucket;
    bucket.index = index;
    return bucket;
}

// Finds the bucket or opens it in its place. The reference holds only until the next call, which
// may move the vector's elements.
RangeBuckets::Bucket& RangeBuckets::bucket(std::int64_t index)
{
    if (m_buckets.empty() || m_buckets.back().index < index) {
        m_buckets.push_back(opened(index));
        return m_buckets.back();
    }
    if (m_buckets.back().index == index)
        return m_buckets.back();
    // Only a time stored as a REAL can land behind the last bucket.
    auto at = std::lower_bound(m_buckets.begin(), m_buckets.end(), index, [](Bucket const& b, std::int64_t i) { return b.index < i; });
    // lower_bound stops at the first index not below the wanted one, so inserting there keeps the
    // order: 3 goes between 2 and 5.
    if (at == m_buckets.end() || at->index != index)
        at = m_buckets.insert(at, opened(index));
    return *at;
}

void RangeBuckets::add(SteppedRow const& row)
{
    auto& b = bucket(row.bucket);
    b.ts.add(row.ts);
    // A missing measure raises neither sum nor count: 10, none and 20 average to 15, not 10.
    auto const add_measure = [](SqliteMean& mean, std::optional<double> value) {
        if (value)
            mean.add(*value);
    };
    add_measure(b.rss_mb, row.rss_mb);
    add_measure(b.cpu_pct, row.cpu_pct);
    if (row.players)
        b.players.add(static_cast<double>(*row.players));
    add_measure(b.serverfps, row.serverfps);
    add_measure(b.frametime_ms, row.frametime_ms);
}

std::vector<MetricPoint> RangeBuckets::points(std::uint32_t limit) const
{
    std::vector<MetricPoint> points;
    points.reserve(std::min<std::size_t>(m_buckets.size(), limit));
    for (auto const& b : m_buckets) {
        if (points.size() >= limit)
            break;
        MetricPoint point;
        // Every bucket holds a row, and every row a time.
        point.ts_ms = sqlite_real_to_integer(b.ts.value().value_or(0));
        point.rss_mb = b.rss_mb.value();
        point.cpu_pct = b.cpu_pct.value();
        // The mean of player counts within 0..4294967295 rounds into that range again.
        if (auto players = b.players.value())
            point.players = static_cast<std::uint32_t>(sqlite_real_to_integer(sqlite_round(*players)));
        point.serverfps = b.serverfps.value();
        point.frametime_ms = b.frametime_ms.value();
        points.push_back(point);
    }
    return points;
}

} // namespace ward::core::metrics

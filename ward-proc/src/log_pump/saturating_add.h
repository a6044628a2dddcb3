#pragma once

#include <cstdint>
#include <limits>

namespace ward::proc {

/// a + b, or the largest value where the sum would wrap: counts of lines and bytes that stop at the top.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace ward::proc

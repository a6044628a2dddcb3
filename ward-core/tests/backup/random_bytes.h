#pragma once

// Bytes no compressor can shrink, the same for the same seed: what a stored block holds.

#include <cstddef>
#include <random>
#include <vector>

namespace ward::core::testing {

inline std::vector<unsigned char> random_bytes(std::size_t length, unsigned seed)
{
    std::mt19937 random { seed };
    std::vector<unsigned char> bytes(length);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

} // namespace ward::core::testing

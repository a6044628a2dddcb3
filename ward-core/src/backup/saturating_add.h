#pragma once
// Byte and entry counts that add up without wrapping: an archive's declared sizes come from outside.

#include <cstdint>

namespace ward::core::backup {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

} // namespace ward::core::backup

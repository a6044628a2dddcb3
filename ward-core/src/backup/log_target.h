#pragma once
// The log target of the backup engine, which every source of this folder writes under.

#include <string_view>

namespace ward::core::backup {

inline constexpr std::string_view log_target = "ward_core::backup::engine";

} // namespace ward::core::backup

#pragma once
// The log targets of the library's folders, one definition each: the sources of a folder share a unity batch.

#include <string_view>

namespace ward::steam {

inline constexpr std::string_view runner_target = "ward_steam::runner";
inline constexpr std::string_view steamcmd_target = "ward_steam::steamcmd";
inline constexpr std::string_view download_target = "ward_steam::download";

} // namespace ward::steam

#pragma once
// The log targets of the library's folders, one definition each: the sources of a folder share a unity batch.

#include <string_view>

namespace ward::proc {

inline constexpr std::string_view pump_target = "ward_proc::log_pump";
inline constexpr std::string_view backend_target = "ward_proc::backend";
inline constexpr std::string_view imp_target = "ward_proc::backend::imp";
inline constexpr std::string_view adopted_target = "ward_proc::backend::adopted";
inline constexpr std::string_view liveness_target = "ward_proc::liveness";
inline constexpr std::string_view sockets_target = "ward_proc::sockets";

} // namespace ward::proc

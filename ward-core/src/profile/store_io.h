#pragma once
// What the profile store's sources share: their log target and the text of a failed file operation.

#include <filesystem>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::core::profile_files {

inline constexpr std::string_view log_target = "ward_core::profile::store";

/// "could not <what> <path>: <errno text>", as an io error carrying the errno.
CoreError io_failure(std::string_view what, std::filesystem::path const& path, int saved_errno);

} // namespace ward::core::profile_files

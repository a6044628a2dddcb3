#pragma once

// The migration's copy of a world tree: every folder and file, each source file opened without following a link
// and checked on the open descriptor, each copied file and every destination folder flushed to the device. Any
// symbolic link or mount point anywhere in the source ends the copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ward/core/error/core_error.h>

namespace ward::core::migration {

/// Copies `source` into `destination` (created with its ancestors); answers the number of files copied.
/// `after_file` is called with each source file once it was copied.
CoreErrorOr<std::uint32_t> copy_world_tree(std::filesystem::path const& source, std::filesystem::path const& destination,
                                           std::function<void(std::filesystem::path const&)> const& after_file = {});

} // namespace ward::core::migration

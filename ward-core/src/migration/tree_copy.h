#pragma once

// The migration's walk over a world tree: every folder opened from the one above it and every file opened from its
// held folder without following a link, checked on the open descriptor to be the regular file that was listed;
// each copied file and every destination folder flushed to the device. Any symbolic link, mount point, pipe,
// socket or device anywhere in the source, a name a backup could not archive, or a folder swapped while the copy
// runs ends the copy naming the path; nothing is read through a swap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ward/core/error/core_error.h>
#include <ward/core/save/layout.h>

namespace ward::core::migration {

/// The files and bytes of `source`, walked by the same rules as the copy.
CoreErrorOr<save::TreeSize> measure_world_tree(std::filesystem::path const& source);

/// Copies `source` into `destination` (an existing empty folder); answers the number of files copied.
/// `after_file` is called with each source file once it was copied.
CoreErrorOr<std::uint32_t> copy_world_tree(std::filesystem::path const& source, std::filesystem::path const& destination,
                                           std::function<void(std::filesystem::path const&)> const& after_file = {});

} // namespace ward::core::migration

#pragma once

// scan_world_dirs over an entry stream that is already open; the public form opens the folder's own.

#include <filesystem>
#include <vector>
#include "save/folder_entries.h"

namespace ward::core::save {

std::vector<std::filesystem::path> scan_world_dirs(std::filesystem::path const& directory, EntryStream& entries);

} // namespace ward::core::save

#pragma once

// list_zip_files over an entry stream that is already open; the public form opens the folder's own.

#include <filesystem>
#include <vector>
#include "save/folder_entries.h"

namespace ward::core::backup {

std::vector<std::filesystem::path> list_zip_files(std::filesystem::path const& folder, save::EntryStream& entries);

} // namespace ward::core::backup

#pragma once

// A name under a folder that nothing holds yet: for parking, undo and migration names. It probes and reserves
// nothing; callers hold the install's world-operation guard and rename with `rt::rename_no_replace`, so a name
// taken in between fails the rename instead of being replaced.

#include <filesystem>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::core::save {

/// The first of `name`, `name-2` … `name-1000` under `directory` whose metadata probe (links not followed) fails,
/// for any reason; Io of kind Other "no free name left for <name> under <directory>" when all 1000 exist.
CoreErrorOr<std::filesystem::path> free_name_under(std::filesystem::path const& directory, std::string_view name);

} // namespace ward::core::save

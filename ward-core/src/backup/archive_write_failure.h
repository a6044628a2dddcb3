#pragma once

// What a backup that could not be written says: a full disk names the folder it filled.

#include <filesystem>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// `failure` as it was, unless the disk was full: then a sentence naming `archive_folder` and the remedy, with the
/// same errno (the cause stays `DiskFull`).
CoreError archive_write_failure(CoreError failure, std::filesystem::path const& archive_folder);

} // namespace ward::core::backup

#pragma once

// libzip's errors as the backup engine reports them: its I/O failures as Io with the system's error, every other
// failure (a damaged archive, a bad CRC, an encrypted member) as "<archive>: <libzip's message>".

#include <filesystem>
#include <string_view>
#include <ward/core/error/core_error.h>
#include "backup/libzip_api.h"

namespace ward::core::backup {

CoreError from_zip_error(zip_error_t* error, std::filesystem::path const& archive);

/// As `from_zip_error`, with the member named: "<archive>: <member> could not be read back (<libzip's message>)".
CoreError from_zip_member_error(zip_error_t* error, std::filesystem::path const& archive, std::string_view member);

/// A member's data that a restore cannot read (a bad CRC, broken deflate data) is a failed read of the archive,
/// Io in the restore's words: "<archive>: <member> could not be extracted (<libzip's message>); nothing has been
/// restored". Its I/O failures are Io with the system's error, as above.
CoreError from_zip_extract_error(zip_error_t* error, std::filesystem::path const& archive, std::string_view member);

} // namespace ward::core::backup

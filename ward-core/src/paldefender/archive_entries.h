#pragma once

// Finding the plug-in's two files in an archive: by the last segment of an entry's name, ASCII case ignored, with
// the checks that keep an entry inside the archive, under the extraction limit and unambiguous.

#include <cstdint>
#include <string_view>
#include <ward/core/error/core_error.h>
#include "backup/libzip_api.h"

namespace ward::core::paldefender {

/// One entry of the archive: its index and the uncompressed size its header declares.
struct ArchiveEntry {
    std::uint64_t index { 0 };
    std::uint64_t declared_size { 0 };
    std::string name;
};

/// The one entry whose last name segment is `wanted`, or the refusal naming `archive_label`.
CoreErrorOr<ArchiveEntry> find_archive_entry(zip_t* archive, std::string_view wanted, std::string_view archive_label);

/// False when the name holds a NUL, starts at a root or a drive, or climbs above the archive's top.
bool stays_inside_archive(std::string_view name);

/// libzip's failure as the engine reports it: I/O stays Io, anything else "<label>: <description>".
CoreError zip_failure(zip_error_t* error, std::string_view archive_label);

} // namespace ward::core::paldefender

#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>
#include <ward/rt/error.h>

namespace ward::rt {

struct AtomicWriteOptions {
    mode_t mode { 0644 };
    /// Name of the temporary file beside the target; empty means "<target>.tmp".
    std::string temporary_name {};
};

/// Replaces `target` with `bytes` so that a crash or power cut leaves either the old file or the new one:
/// writes the temporary file, flushes and fsyncs it, renames it over the target and fsyncs the folder.
/// The temporary file is removed when any step fails.
ErrorOr<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes, AtomicWriteOptions const& = {});

/// Fsyncs a folder so that a rename inside it survives a power cut.
ErrorOr<void> sync_directory(std::filesystem::path const& directory);

/// Reads a whole file.
ErrorOr<std::string> read_file(std::filesystem::path const& path);

} // namespace ward::rt

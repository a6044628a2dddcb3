#pragma once

// The record of the DLLs this program last installed into a Win64 folder: each file's name and the SHA-256 of the
// bytes written. A reinstall that finds a target matching the record knows the file is its own earlier copy, not
// the server's original, and so never makes it the backup. Blocking file work.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <ward/core/error/core_error.h>

namespace ward::core::paldefender {

/// File name → 64 lower-case hex digits.
using InstallRecord = std::map<std::string, std::string>;

/// The record in the folder; empty when it is missing or unreadable (then nothing counts as ours).
InstallRecord read_install_record(std::filesystem::path const& win64);

/// Replaces the record atomically.
CoreErrorOr<void> write_install_record(std::filesystem::path const& win64, InstallRecord const& record);

/// The SHA-256 of what is left to read of `fd` as 64 lower-case hex digits, or the errno of a failed read.
std::expected<std::string, int> descriptor_sha256(int fd);
/// The SHA-256 of a whole file as 64 lower-case hex digits, or nothing when it cannot be read.
std::optional<std::string> file_sha256(std::filesystem::path const& path);

} // namespace ward::core::paldefender

#pragma once

// The free space where an install's files would land, and the one refusal every install path shares when a
// volume is visibly too small for a dedicated server's download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hostwarden::diskspace {

/// The floor of an install: 15 GiB. Exactly this much free is enough.
inline constexpr std::uint64_t min_free_bytes = 16106127360;

/// The bytes free to this user (statvfs: `f_bavail` × `f_frsize`) on the file system that holds the folder's
/// nearest existing ancestor, links followed, so a folder that is a link or a mount onto another disk measures
/// that disk. None for a relative path (it names no place) and when nothing can be measured. Blocking.
std::optional<std::uint64_t> free_bytes(std::filesystem::path const& folder);

/// A measurement of free bytes; `free_bytes` in the application, a fixed figure in tests. Blocking.
using FreeBytesProbe = std::function<std::optional<std::uint64_t>(std::filesystem::path const&)>;

/// Nothing to go ahead (enough space, or none measured); else the operator's refusal sentence. One measurement.
std::optional<std::string> check_install_free_space(std::filesystem::path const& install_dir, FreeBytesProbe const& probe);

} // namespace hostwarden::diskspace

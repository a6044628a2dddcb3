#pragma once

// Whether a path that came from outside (an archive the operator chose, a folder to reveal) lies inside one of a
// few allowed folders, judged on where the path and the folders really lead once every link and "." or ".."
// step is resolved, never on their text.
//
// Synchronous: resolving a path reads the file system. A caller on a runtime worker runs it on the blocking pool
// (`ward::rt::on_blocking_pool`, ward/rt/blocking.h) and hands the work copies of the path and the roots.

#include <filesystem>
#include <optional>
#include <span>

namespace ward::core {

/// The canonical form of `path` (std::filesystem::canonical: absolute, every link followed to its final target)
/// when it lies inside the canonical form of one of `roots`, a root itself included; nothing otherwise. Roots are
/// tried in order and one that cannot be resolved is skipped. Components compare byte for byte, so "/srv/games"
/// contains neither "/srv/games2" nor "/srv/Games". A path that does not exist, or cannot be resolved, is never
/// inside. Never fails otherwise.
///
/// NB: the answer holds for the moment of the check. A caller that must not follow a link planted afterwards
/// opens the answer without following links (O_NOFOLLOW, openat2's RESOLVE_BENEATH) or pins what it opened.
std::optional<std::filesystem::path> resolve_within_any(std::filesystem::path const& path, std::span<std::filesystem::path const> roots);

} // namespace ward::core

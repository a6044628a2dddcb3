#pragma once

// Path tests behind every identity proof. Linux paths compare byte for byte: no case folding, one separator.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ward::proc {

/// Whether the final component, ASCII-lowercased, contains "palserver".
bool is_server_image_name(std::string_view path);

/// The absolute path with "." dropped; nothing for an empty path or one with a ".." component.
std::optional<std::string> normalise_for_compare(std::filesystem::path const&);

/// The resolved path (links followed); nothing for a ".." component (silently) or a failure (logged).
std::optional<std::filesystem::path> canonicalize_strict(std::filesystem::path const&);

/// True only when the child lies below the folder by at least one component.
bool is_strictly_inside(std::filesystem::path const& child, std::filesystem::path const& folder);

/// The canonical install folder when the image lies strictly inside it.
std::optional<std::filesystem::path> image_inside_install_dir(std::filesystem::path const& image, std::filesystem::path const& install_dir);

} // namespace ward::proc

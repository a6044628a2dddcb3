#pragma once
// What the plug-in's install and removal share about the files they find.

#include <filesystem>
#include <system_error>

namespace ward::core::paldefender {

/// Whether something exists at the path once links are followed; an unreadable path counts as absent.
inline bool exists_following_links(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

} // namespace ward::core::paldefender

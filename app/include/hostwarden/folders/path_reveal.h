#pragma once

// `path_reveal` as a command task: the file work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <hostwarden/folders/folder_commands.h>

namespace hostwarden::folders {

/// Reveals the path when it lies inside one of the roots (see reveal_roots); answers the failure text otherwise.
boost::asio::awaitable<std::expected<void, std::string>> path_reveal(std::string path, std::vector<std::filesystem::path> roots,
                                                                     std::shared_ptr<FileManager> file_manager);

} // namespace hostwarden::folders

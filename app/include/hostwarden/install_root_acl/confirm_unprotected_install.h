#pragma once

// The operator's confirmation before installing on a file system that cannot keep other accounts out.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

namespace hostwarden::error {
class MessageDialogs;
}

namespace hostwarden::install_root_acl {

/// The confirmation's text.
std::string unprotected_install_message(std::filesystem::path const& path);

/// Shows "Install here anyway?"; true only when "Install here" was pressed. Blocking.
bool confirm_unprotected_install_blocking(error::MessageDialogs* dialogs, std::filesystem::path const& path);

/// As above, on the blocking pool; a dialog that cannot be shown answers false.
boost::asio::awaitable<bool> confirm_unprotected_install(std::shared_ptr<error::MessageDialogs> dialogs, std::filesystem::path path);

} // namespace hostwarden::install_root_acl

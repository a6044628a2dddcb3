#pragma once

// What the create and install commands reach on the window's side: the free-space measurement, the operator's
// consent to a root that cannot hold permissions, and the file-system calls of the root's preparation. The setup
// step manages the real ones; tests manage figures and answers of their own, so the whole create runs without a
// window or a disk of a given size.

#include <filesystem>
#include <functional>
#include <hostwarden/diskspace/free_bytes.h>
#include <hostwarden/install_root_acl/prepare_install_root.h>

namespace hostwarden::error {
class MessageDialogs;
}

namespace hostwarden::commands {

/// Asks the operator whether to install on a root whose file system cannot hold permissions; true only for
/// "Install here". Blocking: it waits for the operator.
using ConsentPrompt = std::function<bool(std::filesystem::path const& install_root)>;

/// Managed state, named "app" in the failure text when it is missing.
struct InstallSeams {
    diskspace::FreeBytesProbe free_bytes;
    ConsentPrompt confirm_unprotected_root;
    install_root_acl::Platform root_platform;
};

/// The real measurement and preparation, and the "Install here anyway?" dialog on `dialogs` (which must outlive
/// the commands; none answers "Cancel").
InstallSeams application_install_seams(error::MessageDialogs* dialogs);

} // namespace hostwarden::commands

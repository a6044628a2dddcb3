/*
 * Bundles the real free-space query, operator prompt and platform access into one struct of
 * replaceable parts.
 */
#include <hostwarden/commands/install_seams.h>

#include <hostwarden/install_root_acl/confirm_unprotected_install.h>

namespace hostwarden::commands {

InstallSeams application_install_seams(error::MessageDialogs* dialogs)
{
    // The prompt keeps the raw `dialogs` pointer, so the dialogs must outlive these seams.
    return InstallSeams {
        .free_bytes = diskspace::free_bytes,
        .confirm_unprotected_root = [dialogs](std::filesystem::path const& root) { return install_root_acl::confirm_unprotected_install_blocking(dialogs, root); },
        .root_platform = install_root_acl::real_platform(),
    };
}

} // namespace hostwarden::commands

#include <hostwarden/install_root_acl/confirm_unprotected_install.h>

#include <fmt/format.h>
#include <hostwarden/error/message_dialog.h>
#include <ward/rt/blocking.h>

namespace hostwarden::install_root_acl {

std::string unprotected_install_message(std::filesystem::path const& path)
{
    return fmt::format("This drive cannot store file permissions:\n\n{}\n\nHostwarden cannot keep other accounts out of that folder. "
                       "Anyone else who signs in to this PC will be able to change the server program Hostwarden runs, read the "
                       "admin password, and edit or delete your world saves.\n\nA folder on an internal drive does not have this problem.",
                       path.string());
}

bool confirm_unprotected_install_blocking(error::MessageDialogs* dialogs, std::filesystem::path const& path)
{
    if (!dialogs)
        return false;
    try {
        return dialogs->show(error::MessageDialogRequest { .title = "Install here anyway?",
                                                           .message = unprotected_install_message(path),
                                                           .kind = error::MessageKind::Warning,
                                                           .affirmative_label = "Install here",
                                                           .negative_label = "Cancel" });
    } catch (...) {
        return false;
    }
}

boost::asio::awaitable<bool> confirm_unprotected_install(std::shared_ptr<error::MessageDialogs> dialogs, std::filesystem::path path)
{
    auto ask = [dialogs = std::move(dialogs), path = std::move(path)] { return confirm_unprotected_install_blocking(dialogs.get(), path); };
    co_return co_await ward::rt::on_blocking_pool(std::move(ask));
}

} // namespace hostwarden::install_root_acl

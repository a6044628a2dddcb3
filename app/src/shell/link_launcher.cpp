/*
 * Filters links by scheme and passes the accepted ones to GIO, turning a GError into the project's
 * error type.
 */
#include "shell/link_launcher.h"
#include "shell/log_target.h"
#include <fmt/format.h>
#include <gio/gio.h>
#include <ward/rt/log.h>

namespace hostwarden::shell {

bool is_external_link(std::string_view uri)
{
    // The match is case-sensitive, so a scheme in capitals does not pass.
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

ward::rt::ErrorOr<void> launch_with_default_program(std::string const& uri)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return {};
    // Copied before g_clear_error frees the message.
    std::string reason = error && error->message ? error->message : "no program is registered for such links";
    g_clear_error(&error);
    // The sentence below adds its own full stop, so "Not supported." would otherwise end in two.
    while (reason.ends_with('.'))
        reason.pop_back();
    return std::unexpected(ward::rt::Error::with_message(fmt::format("Could not start a program to open {}: {}.", uri, reason)));
}

void open_foreign_link(std::string const& uri)
{
    if (!is_external_link(uri))
        return;
    if (auto opened = launch_with_default_program(uri); !opened)
        ward::rt::log::warn(log_target, "could not open a link in the system browser", { { "error", opened.error().message } });
}

} // namespace hostwarden::shell

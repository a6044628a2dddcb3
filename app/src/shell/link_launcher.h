#pragma once
// Hands a web or mail link to the desktop's program for it (the system browser, the mail program).

#include <functional>
#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// Starts the program that opens the link; the failure says why none could be started.
using LinkLauncher = std::function<ward::rt::ErrorOr<void>(std::string const& uri)>;

/// Whether the link may leave the window: http, https and mailto only, so a page cannot start the handler of a
/// local scheme (file:, a custom one) with text of its choosing.
bool is_external_link(std::string_view uri);

/// The desktop's default program for the link's scheme (GIO), as a clicked foreign link uses. Runs on the main
/// thread.
ward::rt::ErrorOr<void> launch_with_default_program(std::string const& uri);

/// A link the window's page navigated to off its own origin: web and mail links go to the system browser (a
/// failure is logged), anything else is dropped. Runs on the main thread.
void open_foreign_link(std::string const& uri);

} // namespace hostwarden::shell

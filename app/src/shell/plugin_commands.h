#pragma once
// The shell's own commands: the "plugin:<module>|<command>" ones behind the grant check (window buttons, event
// listeners, the open dialog), and `link_open`, an application command, so the fixed grants need no opener.

#include "shell/event_hub.h"
#include "shell/link_launcher.h"
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/shell/main_loop.h>
#include <functional>
#include <hostwarden/shell/window.h>

namespace hostwarden::shell {

/// The commands over the window (null headless: every window command is a no-op) and the hub. Without a window,
/// close calls `close_without_window` when given: a browser tab's Close asks to exit as the window's would.
/// `link_open` starts the link's program through `launch_link` and answers its failure to the page.
/// The command the page's external links call in the desktop window.
inline constexpr std::string_view link_open_command = "link_open";

std::vector<commands::CommandSpec> plugin_commands(MainWindow* const* window, std::shared_ptr<EventHub> hub,
                                                   std::function<void()> close_without_window = {},
                                                   LinkLauncher launch_link = launch_with_default_program);

} // namespace hostwarden::shell

#pragma once
// The shell's own commands ("plugin:<module>|<command>"), behind the grant check: window buttons, event listeners
// and the open dialog.

#include "shell/event_hub.h"
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/window.h>

namespace hostwarden::shell {

/// The commands over the window (null headless: every window command is a no-op) and the hub.
std::vector<commands::CommandSpec> plugin_commands(MainWindow* const* window, std::shared_ptr<EventHub> hub);

} // namespace hostwarden::shell

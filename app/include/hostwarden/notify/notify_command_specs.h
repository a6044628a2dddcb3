#pragma once

// The notification commands as the dispatcher lists them. Their bodies read the NotifyCommandContext managed in
// the dispatcher's shared state; add `notify_command_specs()` to the command list to serve them.

#include <hostwarden/commands/dispatcher.h>
#include <vector>

namespace hostwarden::notify {

/// `notify_test`, `instance_notify_prefs_get` and `instance_notify_prefs_save`, in that order.
std::vector<commands::CommandSpec> notify_command_specs();

} // namespace hostwarden::notify

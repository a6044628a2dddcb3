#pragma once

// The notification commands' bodies. They read the NotifyCommandContext managed in the dispatcher's shared state.

#include <hostwarden/commands/command_body.h>
#include <vector>

namespace hostwarden::notify {

/// `notify_test`, `instance_notify_prefs_get` and `instance_notify_prefs_save`, in that order.
std::vector<commands::CommandBody> notify_command_bodies();

} // namespace hostwarden::notify

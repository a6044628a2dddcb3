#pragma once
// The message boxes of the mode the shell runs in: the window module's in desktop mode, the headless form
// (error/message_dialog.h) otherwise.

#include <hostwarden/error/message_dialog.h>
#include <hostwarden/shell/main_loop.h>
#include <memory>

namespace hostwarden::shell {

/// The window module's message dialogs run on the given main loop; a caller on another thread waits for the
/// answer. Without a loaded window module: the headless form.
std::unique_ptr<error::MessageDialogs> desktop_message_dialogs(MainLoop& loop);

/// The dialogs of the mode the shell runs in.
std::unique_ptr<error::MessageDialogs> message_dialogs_for(MainLoop& loop, bool headless);

} // namespace hostwarden::shell

#pragma once

// Modal message boxes of the start-up failure and the unprotected-install confirmation. Desktop mode has the window
// module draw a GTK message dialog on the main loop (GTK widgets live on the main thread; shell/message_dialogs.h);
// headless mode writes the text to standard error and answers "not confirmed".

#include <memory>
#include <optional>
#include <string>

namespace hostwarden::error {

enum class MessageKind { Warning, Error };

/// One message box: the single OK button, or two buttons of the caller's.
struct MessageDialogRequest {
    std::string title;
    std::string message;
    MessageKind kind { MessageKind::Error };
    std::optional<std::string> affirmative_label; // With a negative label: two buttons instead of OK.
    std::optional<std::string> negative_label;
};

/// Shows message boxes, blocking until the operator closes them.
class MessageDialogs {
public:
    virtual ~MessageDialogs() = default;
    /// True when the affirmative button (or OK) was pressed; false when the box was dismissed or not shown.
    virtual bool show(MessageDialogRequest const&) = 0;
};

/// Without a display: the title and text go to standard error; the answer is always false.
std::unique_ptr<MessageDialogs> headless_message_dialogs();

} // namespace hostwarden::error

/*
 * Shows a message box with GTK and turns the operator's choice into a bool. show hands the work to
 * the main loop and waits for its answer, so a caller on another thread never touches a widget
 * itself. A headless run gets the headless dialogs instead.
 */
#include <hostwarden/error/message_dialog.h>

#include <gtk/gtk.h>
#include <hostwarden/shell/main_loop.h>

namespace hostwarden::error {

namespace {

// Runs on the main thread: gtk_dialog_run spins a nested loop, so the window keeps painting meanwhile.
bool run_dialog(MessageDialogRequest const& request)
{
    // Two buttons need both labels. If either is missing, the box has a single OK button and the
    // other label goes unused.
    bool two_buttons = request.affirmative_label && request.negative_label;
    // The message is passed through "%s", so a percent sign in it is printed instead of being read
    // as a format directive.
    auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
                                          two_buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (two_buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.negative_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.affirmative_label->c_str(), GTK_RESPONSE_ACCEPT);
        // The safe answer is the default one.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the window gives GTK_RESPONSE_DELETE_EVENT, which matches neither value, so both
    // forms answer false.
    return two_buttons ? response == GTK_RESPONSE_ACCEPT : response == GTK_RESPONSE_OK;
}

class DesktopMessageDialogs final : public MessageDialogs {
public:
    explicit DesktopMessageDialogs(shell::MainLoop& loop)
        : m_loop(loop)
    {
    }

    bool show(MessageDialogRequest const& request) override
    {
        // Capturing the request by reference relies on this call blocking until the box has
        // closed.
        return m_loop.run_and_wait([&request] { return run_dialog(request); });
    }

private:
    shell::MainLoop& m_loop;
};

} // namespace

std::unique_ptr<MessageDialogs> desktop_message_dialogs(shell::MainLoop& loop) { return std::make_unique<DesktopMessageDialogs>(loop); }

std::unique_ptr<MessageDialogs> message_dialogs_for(shell::MainLoop& loop, bool headless)
{
    return headless ? headless_message_dialogs() : desktop_message_dialogs(loop);
}

} // namespace hostwarden::error

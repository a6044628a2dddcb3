/*
 * Turns a message request into a modal GTK dialog, blocks until it is answered, destroys it and
 * reduces the response to a bool.
 */
#include "window_parts.h"
#include <gtk/gtk.h>

namespace hostwarden::window {

// gtk_dialog_run spins a nested loop, so the window keeps painting meanwhile.
bool run_message_box(error::MessageDialogRequest const& request)
{
    // Both labels are needed for a choice; with only one set, that label is ignored and a plain OK
    // box appears.
    bool two_buttons = request.affirmative_label && request.negative_label;
    // The message goes through "%s" so that a percent sign in it is printed, not read as a format
    // directive.
    auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          request.kind == error::MessageKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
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
    // Closing the dialog without a button yields another response code, so it counts as false.
    return two_buttons ? response == GTK_RESPONSE_ACCEPT : response == GTK_RESPONSE_OK;
}

} // namespace hostwarden::window

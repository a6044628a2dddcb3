/*
 * Builds the texts for a failed start and puts them in front of the operator.
 * report_startup_failure_text logs the failure, joins context, error and advice into one message,
 * and passes it to show_startup_failure_dialog. That function shows the box directly when it is
 * already on the main thread, and otherwise from a helper thread that it joins. When no box
 * appears, stderr gets a line instead.
 */
#include <hostwarden/error/startup_failure.h>

#include <cstdio>
#include <fmt/format.h>
#include <hostwarden/shell/main_loop.h>
#include <thread>
#include <ward/rt/log.h>

namespace hostwarden::error {

namespace {

constexpr std::string_view dialog_failed_line = "hostwarden: the startup-failure dialog thread panicked before it could show anything\n";

void write_stderr(std::string_view text)
{
    // Written by length, because a string_view need not end in a null character.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// True when the box was shown (whatever the operator pressed).
bool show_box(MessageDialogs* dialogs, std::string const& message)
{
    if (!dialogs)
        return false;
    // Nothing may escape from here: on the helper thread an uncaught exception would end the
    // process through std::terminate.
    try {
        dialogs->show(MessageDialogRequest { .title = std::string { startup_failure_title }, .message = message,
                                             .kind = MessageKind::Error, .affirmative_label = {}, .negative_label = {} });
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

std::string startup_failure_advice(StartupFailureAdvice const& advice)
{
    auto path = advice.path.string();
    // The text runs straight into the lead-in of startup_failure_message, so each sentence ends in
    // a space. LeaveFilesAlone ends in a semicolon and a space, because there the lead-in
    // continues the same sentence.
    switch (advice.kind) {
    case StartupFailureKind::MoveOrRepair:
        return fmt::format("Move or repair {} and start Hostwarden again. ", path);
    case StartupFailureKind::MaybeUndamaged:
        return fmt::format("{} could not be opened, but it may be undamaged: close any other program using it, check there is "
                           "free disk space, and start Hostwarden again. ", path);
    case StartupFailureKind::NewerRebuildable:
        return fmt::format("{} was created by a newer version of Hostwarden, so this version cannot read it. Install the newer "
                           "version again, or move that file aside and start Hostwarden again (it holds recorded history only, "
                           "and is rebuilt from scratch). ", path);
    case StartupFailureKind::NewerKeep:
        return fmt::format("{} was created by a newer version of Hostwarden, so this version cannot read it. Install that newer "
                           "version again and start it. ", path);
    case StartupFailureKind::LeaveFilesAlone:
        return "Do not move or delete any files; ";
    }
    // Reached only by a value outside the enumerators; the message then goes directly to the
    // lead-in.
    return {};
}

std::string startup_failure_message(std::string_view context, std::string_view error_text, StartupFailureAdvice const& advice)
{
    // Lower case after the semicolon gives "Do not move or delete any files; the full detail is in
    // hostwarden.log"; the other kinds end in a full stop, so a new sentence starts.
    auto lead_in = advice.kind == StartupFailureKind::LeaveFilesAlone ? "the full detail is in" : "The full detail is in";
    return fmt::format("Hostwarden could not start: {}\n\n{}\n\n{}{} hostwarden.log, next to Hostwarden's data folder.", context,
                       error_text, startup_failure_advice(advice), lead_in);
}

std::string data_folder_creation_failure_message(std::filesystem::path const& data_folder, std::string_view error_text)
{
    return fmt::format("Hostwarden could not create its data folder at {}: {}\n\nCheck that this location exists and that "
                       "Hostwarden can write to it, then start Hostwarden again.",
                       data_folder.string(), error_text);
}

std::string data_folder_refusal_message(std::string_view refusal)
{
    return fmt::format("Hostwarden cannot use its data folder as it is. {}", refusal);
}

std::string data_folder_missing_message(std::string_view error_text)
{
    return fmt::format("Hostwarden could not find its data folder ({}). Nothing else can start without it.", error_text);
}

void show_startup_failure_dialog(MessageDialogs* dialogs, std::string message)
{
    // On the main thread the box runs right here: a helper thread would post to the loop this thread blocks.
    if (auto* loop = shell::main_loop(); loop && loop->on_main_thread()) {
        if (!show_box(dialogs, message))
            write_stderr(dialog_failed_line);
        return;
    }
    // A plain bool is enough: the helper writes it, and this thread reads it only after join,
    // which orders the two accesses.
    bool shown = false;
    try {
        // The references to shown, dialogs and message stay valid because join comes before this
        // function returns. The std::system_error caught below is what the thread constructor
        // throws when no thread can be started; errors from the box itself end in show_box.
        std::thread dialog_thread { [&] { shown = show_box(dialogs, message); } };
        dialog_thread.join();
    } catch (std::system_error const&) {
        // No thread for the box: the operator still gets the text itself.
        write_stderr(fmt::format("hostwarden: {}\n{}\n", startup_failure_title, message));
        return;
    }
    if (!shown)
        write_stderr(dialog_failed_line);
}

void report_startup_failure_text(MessageDialogs* dialogs, std::string_view step, std::string_view context,
                                 std::string_view error_text, StartupFailureAdvice const& advice)
{
    // Logged before the dialog, since the box can stay open until the operator answers and the
    // record should not wait for that.
    ward::rt::log::error("hostwarden_lib", fmt::format("startup aborted: {}", context), { { "step", step }, { "error", error_text } });
    show_startup_failure_dialog(dialogs, startup_failure_message(context, error_text, advice));
}

} // namespace hostwarden::error

#pragma once

// When start-up cannot finish, the operator is told what failed, why and what to do, in an error message box,
// and the failure is logged first so the log holds it even when no box can be shown.

#include <cstdint>
#include <filesystem>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/error/message_dialog.h>
#include <string>
#include <string_view>

namespace hostwarden::error {

/// The advice that fits a failed start-up step.
enum class StartupFailureKind : std::uint8_t {
    MoveOrRepair = 0,
    MaybeUndamaged = 1,
    NewerRebuildable = 2,
    NewerKeep = 3,
    LeaveFilesAlone = 4,
};

/// The advice kind with the path of the file concerned.
struct StartupFailureAdvice {
    StartupFailureKind kind;
    std::filesystem::path path;
};

inline constexpr std::string_view startup_failure_title = "Hostwarden could not start";

/// The advice sentence of the kind; it ends with a blank.
std::string startup_failure_advice(StartupFailureAdvice const&);

/// "Hostwarden could not start: <context>\n\n<error>\n\n<advice><lead-in> hostwarden.log, next to …"
std::string startup_failure_message(std::string_view context, std::string_view error_text, StartupFailureAdvice const&);

/// The setup step's own texts for a data folder it cannot make or cannot find.
std::string data_folder_creation_failure_message(std::filesystem::path const& data_folder, std::string_view error_text);
std::string data_folder_missing_message(std::string_view error_text);
/// An existing data folder (or one of its folders) refused as it stands: the refusal names it and the one remedy.
std::string data_folder_refusal_message(std::string_view refusal);

/// Shows the text in an error box and waits until it is closed (the box runs on the main loop; a caller on
/// another thread waits on a thread of its own). Without dialogs, or when showing failed, one line goes to
/// standard error instead.
void show_startup_failure_dialog(MessageDialogs* dialogs, std::string message);

/// Logs the failed step ("startup aborted: <context>") and shows its explanation.
void report_startup_failure_text(MessageDialogs* dialogs, std::string_view step, std::string_view context,
                                 std::string_view error_text, StartupFailureAdvice const& advice);

/// As report_startup_failure_text, for any error value with a display text.
template<typename E>
void report_startup_failure(MessageDialogs* dialogs, std::string_view step, std::string_view context, E const& error,
                            StartupFailureAdvice const& advice)
{
    report_startup_failure_text(dialogs, step, context, error_display_text(error), advice);
}

} // namespace hostwarden::error

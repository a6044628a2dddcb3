/*
 * Picks one of three start-up messages by the step that failed and hands the chosen text to the
 * start-up failure dialog.
 */
#include "shell/data_folder_failure.h"
#include <hostwarden/error/startup_failure.h>
#include <string_view>

namespace hostwarden::shell {

std::string data_folder_failure_text(DataFolderStep step, std::filesystem::path const& data_folder, ward::rt::Error const& error)
{
    // Only this step passes data_folder on; the other two messages are built from the error alone.
    if (step == DataFolderStep::Prepare)
        return error::data_folder_creation_failure_message(data_folder, error.message);
    if (step == DataFolderStep::Refused)
        return error::data_folder_refusal_message(error.message);
    // The lookup's sentence goes between parentheses, which carry the full stop after them.
    std::string_view reason { error.message };
    // "No home is set." becomes "No home is set"; a reason without a final stop passes unchanged.
    if (reason.ends_with('.'))
        reason.remove_suffix(1);
    return error::data_folder_missing_message(reason);
}

void report_data_folder_failure(error::MessageDialogs* dialogs, DataFolderStep step, std::filesystem::path const& data_folder,
                                ward::rt::Error const& error)
{
    error::show_startup_failure_dialog(dialogs, data_folder_failure_text(step, data_folder, error));
}

} // namespace hostwarden::shell

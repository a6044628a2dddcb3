#pragma once
// A start that has no usable data folder ends before anything else runs, and it never ends silently: the start-up
// failure dialog says what failed and what to do (in desktop mode a message box, headless standard error).

#include <filesystem>
#include <hostwarden/error/message_dialog.h>
#include <string>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// Where the data folder failed: no folder could be named for this user, it could not be made, or it is there and
/// was refused as it stands (the error says what is wrong with it and the one remedy).
enum class DataFolderStep { Find, Prepare, Refused };

/// The text the start-up failure dialog shows for the step's error.
std::string data_folder_failure_text(DataFolderStep step, std::filesystem::path const& data_folder, ward::rt::Error const& error);

/// Shows that text in the start-up failure dialog and returns once it is closed.
void report_data_folder_failure(error::MessageDialogs* dialogs, DataFolderStep step, std::filesystem::path const& data_folder,
                                ward::rt::Error const& error);

} // namespace hostwarden::shell

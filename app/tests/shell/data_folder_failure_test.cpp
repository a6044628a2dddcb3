// A start without a usable data folder shows the start-up failure dialog with the text of the step that failed.

#include "shell/data_folder_failure.h"
#include <gtest/gtest.h>
#include <vector>

using namespace hostwarden;

namespace {

// Drives the reporting of a data folder failure with a dialog double that keeps each request
// instead of opening a window, so the wording can be compared exactly. A table pairs a step and
// its error with the full message expected. The loop reports each row through a fresh recorder,
// then inspects the one request it holds.
struct RecordingDialogs final : error::MessageDialogs {
    std::vector<error::MessageDialogRequest> shown;
    bool show(error::MessageDialogRequest const& request) override
    {
        shown.push_back(request);
        return true;
    }
};

} // namespace

TEST(DataFolderFailure, each_step_shows_its_text_in_the_start_up_failure_dialog)
{
    struct Row {
        char const* name;
        shell::DataFolderStep step;
        std::string error;
        std::string text;
    };
    // The error is worked in differently by step: Find puts it in brackets inside a sentence and
    // drops its final full stop ("of its own)."), Prepare puts it after the folder's path with the
    // stop kept, and Refused appends it unchanged.
    Row const rows[] {
        { "no folder can be named", shell::DataFolderStep::Find,
            "Neither HOME nor XDG_DATA_HOME is set to an absolute folder, so Hostwarden has no folder of its own.",
            "Hostwarden could not find its data folder (Neither HOME nor XDG_DATA_HOME is set to an absolute folder, so Hostwarden "
            "has no folder of its own). Nothing else can start without it." },
        { "the folder cannot be made", shell::DataFolderStep::Prepare, "Could not examine the folder /f/data (Not a directory).",
            "Hostwarden could not create its data folder at /f/data/com.hostwarden.app: Could not examine the folder /f/data (Not "
            "a directory).\n\nCheck that this location exists and that Hostwarden can write to it, then start Hostwarden again." },
        { "the folder is there and refused", shell::DataFolderStep::Refused,
            "The folder /f/data/com.hostwarden.app can be changed by other users (mode 0777), so Hostwarden will not keep its files there; make "
            "it private (chmod go-w) and start Hostwarden again.",
            "Hostwarden cannot use its data folder as it is. The folder /f/data/com.hostwarden.app can be changed by other users (mode 0777), so "
            "Hostwarden will not keep its files there; make it private (chmod go-w) and start Hostwarden again." },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingDialogs dialogs;
        // The folder is passed for each step, yet only Prepare's text takes it from here: Find's
        // names no folder, and Refused's has the path from the error itself.
        shell::report_data_folder_failure(&dialogs, row.step, "/f/data/com.hostwarden.app", ward::rt::Error::with_message(row.error));
        // Ends the test on an empty list, before shown[0] would read past its end; a second dialog
        // for one failure fails here too.
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].title, "Hostwarden could not start");
        EXPECT_EQ(dialogs.shown[0].kind, error::MessageKind::Error);
        EXPECT_FALSE(dialogs.shown[0].affirmative_label) << "the single OK button";
        EXPECT_EQ(dialogs.shown[0].message, row.text);
    }
}

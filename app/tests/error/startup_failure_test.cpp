/*
 * Fixes the exact wording a user sees when start-up fails and the route it takes to them. The
 * message tests compare whole strings, so a changed space or line break fails them. The reporting
 * tests pass in a fake MessageDialogs and look at what came out: the log event, the request the
 * box received, or the text on standard error when no box could be shown.
 */
#include <gtest/gtest.h>
#include <hostwarden/error/startup_failure.h>

#include <stdexcept>
#include <thread>
#include <ward/core/error/core_error.h>
#include <ward/rt/log.h>

using namespace hostwarden::error;

namespace {

// Keeps the requests it was given and the thread of the latest call. Neither field is locked, so a
// test may read them only once the reporting function has returned and relies on show having
// finished by then.
struct RecordingDialogs final : MessageDialogs {
    std::vector<MessageDialogRequest> shown;
    std::thread::id thread;
    bool show(MessageDialogRequest const& request) override
    {
        thread = std::this_thread::get_id();
        shown.push_back(request);
        return true;
    }
};

// Its exception is raised on the dialog's own thread. Escaping from a std::thread it would end the
// process, so it has to be caught there for the test to get any further.
struct ThrowingDialogs final : MessageDialogs {
    bool show(MessageDialogRequest const&) override { throw std::runtime_error("no dialog plug-in"); }
};

// Begins with a space because each advice text stops at "The full detail is in" or "the full
// detail is in".
constexpr std::string_view ending = " hostwarden.log, next to Hostwarden's data folder.";

} // namespace

TEST(StartupFailureMessage, each_kind_gives_its_advice_and_lead_in)
{
    struct Row {
        StartupFailureKind kind;
        std::string advice;
    };
    Row const rows[] = {
        { StartupFailureKind::MoveOrRepair, "Move or repair /d/app.json and start Hostwarden again. The full detail is in" },
        { StartupFailureKind::MaybeUndamaged,
          "/d/app.json could not be opened, but it may be undamaged: close any other program using it, check there is free "
          "disk space, and start Hostwarden again. The full detail is in" },
        { StartupFailureKind::NewerRebuildable,
          "/d/app.json was created by a newer version of Hostwarden, so this version cannot read it. Install the newer version "
          "again, or move that file aside and start Hostwarden again (it holds recorded history only, and is rebuilt from "
          "scratch). The full detail is in" },
        { StartupFailureKind::NewerKeep,
          "/d/app.json was created by a newer version of Hostwarden, so this version cannot read it. Install that newer version "
          "again and start it. The full detail is in" },
        { StartupFailureKind::LeaveFilesAlone, "Do not move or delete any files; the full detail is in" },
    };
    for (auto const& row : rows) {
        // The row's path is passed for LeaveFilesAlone too, although that advice names no file.
        // The two-line detail shows that line breaks inside it are kept, while blank lines
        // separate the three parts.
        auto message = startup_failure_message("the settings could not be read", "line one\nline two", { row.kind, "/d/app.json" });
        EXPECT_EQ(message, "Hostwarden could not start: the settings could not be read\n\nline one\nline two\n\n" + row.advice
                      + std::string { ending });
    }
}

TEST(StartupFailureMessage, data_folder_texts)
{
    EXPECT_EQ(data_folder_creation_failure_message("/home/o/.local/share/com.hostwarden.app", "Permission denied"),
              "Hostwarden could not create its data folder at /home/o/.local/share/com.hostwarden.app: Permission denied\n\n"
              "Check that this location exists and that Hostwarden can write to it, then start Hostwarden again.");
    EXPECT_EQ(data_folder_missing_message("HOME is not set"),
              "Hostwarden could not find its data folder (HOME is not set). Nothing else can start without it.");
}

TEST(ReportStartupFailure, logs_first_then_shows_an_error_box_on_another_thread)
{
    ward::rt::log::Capture capture;
    RecordingDialogs dialogs;
    report_startup_failure(&dialogs, "appsettings_load", "the settings could not be read",
                           ward::core::CoreError::json("bad"), { StartupFailureKind::MoveOrRepair, "/d/app.json" });
    auto events = capture.events_for("hostwarden_lib");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Error);
    EXPECT_EQ(events[0].message, "startup aborted: the settings could not be read");
    EXPECT_EQ(events[0].field("step"), "appsettings_load");
    // The logged field is the rendered error, with its "json error: " prefix, and the same text
    // forms the second paragraph of the box.
    EXPECT_EQ(events[0].field("error"), "json error: bad");

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Hostwarden could not start");
    EXPECT_EQ(dialogs.shown[0].kind, MessageKind::Error);
    EXPECT_FALSE(dialogs.shown[0].affirmative_label);
    EXPECT_TRUE(dialogs.shown[0].message.starts_with("Hostwarden could not start: the settings could not be read\n\njson error: bad\n\n"));
    EXPECT_NE(dialogs.thread, std::this_thread::get_id());
}

TEST(ShowStartupFailureDialog, without_a_box_only_the_standard_error_line_is_written)
{
    ThrowingDialogs throwing;
    // The casts give both entries one type, which the braced list needs. No dialogs at all and
    // dialogs that throw must end in the same line.
    for (MessageDialogs* dialogs : { static_cast<MessageDialogs*>(nullptr), static_cast<MessageDialogs*>(&throwing) }) {
        // Capturing restarts for each case because GetCapturedStderr ends the capture.
        testing::internal::CaptureStderr();
        show_startup_failure_dialog(dialogs, "text");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "hostwarden: the startup-failure dialog thread panicked before it could show anything\n");
    }
}

TEST(ShowStartupFailureDialog, headless_writes_the_whole_text_to_standard_error)
{
    auto dialogs = headless_message_dialogs();
    testing::internal::CaptureStderr();
    show_startup_failure_dialog(dialogs.get(), "Hostwarden could not start: x\n\ny");
    // The title comes first behind the program's prefix, then the unchanged text and one closing
    // line break.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hostwarden: Hostwarden could not start\nHostwarden could not start: x\n\ny\n");
}

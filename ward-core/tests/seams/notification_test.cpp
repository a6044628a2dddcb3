/*
 * Fixes the wording of each notification kind and checks that the do-nothing notifier accepts them
 * all. The table from every_kind drives both: one test compares the texts, the other sends the
 * kinds through a coroutine and reads the captured log.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <ward/core/seams/notifier.h>
#include <ward/rt/log.h>

using namespace ward::core;
namespace n = ward::core::notification;

namespace {

// Rows must follow the order of the alternatives in NotificationKind, since the tests use the row
// index as the kind id. The large build number is the highest 64-bit unsigned value, so a narrower
// or signed conversion would show up in the text.
std::vector<std::pair<NotificationKind, std::string>> every_kind()
{
    return {
        { n::Started {}, "server started" },
        { n::Stopped {}, "server stopped" },
        { n::Crashed { 2 }, "server crashed, restarting (attempt 2)" },
        { n::CrashLoop {}, "crash loop, automatic restarts are off until it is started by hand" },
        { n::UpdateStarted {}, "update started" },
        { n::UpdateFinished { 18446744073709551615ull }, "update finished, now on build 18446744073709551615" },
        { n::UpdateAvailable { 16788221 }, "update available, build 16788221" },
        { n::MemoryRestart { 14336 }, "restarted by the memory watchdog at 14336 MB resident" },
        { n::HangRestart { 3 }, "restarted by the hang watchdog after 3 unanswered health probes" },
        { n::BackupCompleted { "hill-20250309T140531Z.zip, 182 MB" }, "backup completed, hill-20250309T140531Z.zip, 182 MB" },
        { n::BackupFailed { "disk full" }, "BACKUP FAILED, disk full" },
        { n::SaveNotConfirmed {},
            "SAVE NOT CONFIRMED, the saved world may be older than the session that just ended. Take a backup before starting this server again" },
        { n::PlayerJoined { "Zoe" }, "Zoe joined" },
    };
}

} // namespace

TEST(Notification, every_kind_reads_as_label_colon_space_sentence)
{
    auto kinds = every_kind();
    // A kind added to the variant without a row here fails at this point instead of going
    // untested.
    ASSERT_EQ(kinds.size(), std::variant_size_v<NotificationKind>);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        Notification notification { "hill", kinds[i].first };
        EXPECT_EQ(static_cast<std::size_t>(notification.kind_id()), i);
        EXPECT_EQ(notification.text(), "hill: " + kinds[i].second);
    }
}

TEST(Notification, an_empty_player_name_leaves_two_spaces)
{
    Notification notification { "hill", n::PlayerJoined { "" } };
    // An empty name is inserted as it is, so the space after the colon and the one before the verb
    // meet.
    EXPECT_EQ(notification.text(), "hill:  joined");
    EXPECT_EQ(fmt::format("{}", notification), "hill:  joined");
}

TEST(NoopNotifier, succeeds_for_every_kind_and_logs_only_at_debug)
{
    // Has to exist before the first notify, or the events would not be recorded.
    ward::rt::log::Capture capture;
    boost::asio::io_context io;
    NotifierHandle notifier = std::make_shared<NoopNotifier>();
    for (auto const& [kind, sentence] : every_kind()) {
        auto done = boost::asio::co_spawn(io, notifier->notify(Notification { "hill", kind }), boost::asio::use_future);
        // run leaves the context stopped once it is out of work, so without a restart the next
        // round would return at once and get would wait forever.
        io.restart();
        io.run();
        EXPECT_TRUE(done.get());
    }
    auto events = capture.events_for("ward_core::seams::notify");
    ASSERT_EQ(events.size(), every_kind().size());
    for (auto const& event : events) {
        EXPECT_EQ(event.level, ward::rt::log::Level::Debug);
        EXPECT_EQ(event.message, "notification dropped: no channel is configured");
    }
    // Index 2 is the crash row of the table; the full text travels in a field while the message
    // stays constant.
    EXPECT_EQ(events[2].field("event"), "hill: server crashed, restarting (attempt 2)");
}

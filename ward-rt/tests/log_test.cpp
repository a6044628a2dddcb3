/*
 * Fixes the exact text of a log line and the way captured events are searched. The time point is
 * passed in, so the first expected string does not depend on a clock.
 */
#include <gtest/gtest.h>
#include <ward/rt/log.h>

using namespace ward::rt::log;

TEST(LogLine, has_the_fixed_format_with_a_right_aligned_level)
{
    using namespace std::chrono;
    auto when = sys_days { year { 2025 } / 3 / 9 } + 14h + 5min + 31s + 42117us;
    Event event { Level::Info, "hostwarden_lib", "setup stages: done", { { "pid", 42 }, { "exe", "/srv/a b" } } };
    EXPECT_EQ(format_line(event, when), "2025-03-09T14:05:31.042117Z  INFO hostwarden_lib: setup stages: done pid=42 exe=/srv/a b");
    // Reusing the event shows that a line feed is written as a backslash and "n", keeping one
    // event on one line, and that an empty field list leaves no trailing space.
    event.level = Level::Warn;
    event.message = "two\nlines";
    event.fields.clear();
    EXPECT_EQ(format_line(event, when), "2025-03-09T14:05:31.042117Z  WARN hostwarden_lib: two\\nlines");
}

TEST(LogCapture, sees_structured_events_and_their_fields)
{
    Capture capture;
    warn("ward_core::profile::store", "profile skipped", { { "path", "/x/y.json" }, { "healthy", false } });
    // A leading part of the target is enough: "ward_core::profile" finds the event logged under
    // "ward_core::profile::store".
    auto events = capture.events_for("ward_core::profile");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].field("healthy"), "false");
    EXPECT_TRUE(capture.mentions("/x/y.json"));
    EXPECT_FALSE(capture.mentions("secret"));
}

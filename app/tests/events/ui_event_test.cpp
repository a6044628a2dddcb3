/*
 * Pins down the JSON text that UI events are written as, the time stamp they carry, and what
 * happens to a console line when the queue is full. Events are built with build_ui_event from an
 * instance, a kind and either a fixed time or a clock, then written as a batch and compared as
 * text. The level is not passed in, so it has to follow from the kind. The last test pushes two
 * console lines into a queue with room for one and reads the debug line logged for the second.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/ui_event.h>
#include <limits>
#include <ward/rt/log.h>

namespace ui_event_test {

using namespace hostwarden::events;
using ward::instance::InstanceState;

ward::core::InstanceId const instance = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

TEST(UiEventJson, each_kind_writes_its_exact_text)
{
    // JSON has no NaN, so a frame rate that is not a number must come out as null.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        UiEventKind kind;
        std::string_view level;
        std::string_view kind_json;
    };
    // The comparison is on exact text, so key order and number form matter as well as values.
    // Doubles keep their ".0", absent optionals become null rather than being left out, and the
    // float 33.3f must read 33.3 and not the longer digits it would show after widening to double.
    // Two states give different levels: crashed is a warning, updating is info.
    Case const cases[] = {
        { kind::State { InstanceState::crashed(2) }, "warn", R"({"type":"state","state":{"state":"crashed","attempt":2}})" },
        { kind::State { InstanceState::updating(ward::instance::UpdatePhase::Draining) }, "info",
          R"({"type":"state","state":{"state":"updating","phase":"draining"}})" },
        { kind::Metrics { nan, 3, 120, std::nullopt }, "info",
          R"({"type":"metrics","serverfps":null,"players":3,"uptime":120,"rss_mb":null})" },
        { kind::Metrics { 60.0, 0, 0, 512.0 }, "info", R"({"type":"metrics","serverfps":60.0,"players":0,"uptime":0,"rss_mb":512.0})" },
        { kind::PlayerJoined { "Zoë \"Z\"" }, "join", R"({"type":"player_joined","name":"Zoë \"Z\""})" },
        { kind::PlayerLeft { "Bob" }, "leave", R"({"type":"player_left","name":"Bob"})" },
        { kind::Error { "poll failed" }, "warn", R"({"type":"error","message":"poll failed","notice":"plain","profile_path":null})" },
        { kind::Log { "line\nnext" }, "info", R"({"type":"log","message":"line\nnext","notice":"plain","profile_path":null})" },
        { kind::Log { "scheduled backup failed for a: full", LogNotice::ScheduledTaskFailed }, "info",
          R"({"type":"log","message":"scheduled backup failed for a: full","notice":"scheduled_task_failed","profile_path":null})" },
        // A path is written only for the notice it belongs to.
        { kind::Error { "skipped", LogNotice::ProfileSkipped, "/d/x.json" }, "warn",
          R"({"type":"error","message":"skipped","notice":"profile_skipped","profile_path":"/d/x.json"})" },
        { kind::Log { "plain", LogNotice::Plain, "/stray" }, "info", R"({"type":"log","message":"plain","notice":"plain","profile_path":null})" },
        { kind::UpdateAvailable { std::nullopt, 24370498.0 }, "info", R"({"type":"update_available","installed":null,"remote":24370498.0})" },
        { kind::UpdateAvailable { 1.0, 2.0 }, "info", R"({"type":"update_available","installed":1.0,"remote":2.0})" },
        { kind::CatalogDrift { { "A" }, {}, 1 }, "warn", R"({"type":"catalog_drift","new_keys":["A"],"removed_keys":[],"changed_defaults":1})" },
        { kind::InstallProgress { "downloading", 50.0f, 1.5, 0.0 }, "info",
          R"({"type":"install_progress","stage":"downloading","pct":50.0,"downloaded_mb":1.5,"total_mb":0.0})" },
        { kind::InstallProgress { "verifying", 33.3f, 0.0, 100.0 }, "info",
          R"({"type":"install_progress","stage":"verifying","pct":33.3,"downloaded_mb":0.0,"total_mb":100.0})" },
        { kind::WorldSaved {}, "save", R"({"type":"world_saved"})" },
        { kind::StopScheduled { 1700000060000.0, std::nullopt }, "info", R"({"type":"stop_scheduled","deadline_ms":1700000060000.0,"message":null})" },
        { kind::StopScheduled { 5.0, "bye" }, "info", R"({"type":"stop_scheduled","deadline_ms":5.0,"message":"bye"})" },
        { kind::StopCancelled {}, "info", R"({"type":"stop_cancelled"})" },
        { kind::Command { "broadcast", "hello" }, "cmd", R"({"type":"command","command":"broadcast","detail":"hello"})" },
    };
    for (auto const& c : cases) {
        auto event = build_ui_event(instance, c.kind, 1700000000000.0);
        // The writer takes a batch, so even a single event comes out wrapped in an array.
        UiEvent const batch[] = { event };
        // The envelope is the same for each case: time, instance, level, then the kind object, in
        // that order.
        auto expected = std::string { R"([{"ts_ms":1700000000000.0,"instance":"0190a6e2-7c3d-7b1e-8f00-1234567890ab","level":")" }
            + std::string { c.level } + R"(","kind":)" + std::string { c.kind_json } + "}]";
        EXPECT_EQ(ui_event_batch_json(batch), expected) << c.kind_json;
    }
}

TEST(UiEvent, the_time_stamp_is_whole_milliseconds_since_1970_and_zero_before)
{
    using namespace std::chrono;
    struct Case {
        system_clock::time_point when;
        double ms;
    };
    // The extra 999 microseconds are cut off, not rounded up to the next millisecond. Times before
    // 1970 are clamped to zero, even one microsecond before, where rounding down would give -1.
    Case const cases[] = {
        { system_clock::time_point { milliseconds { 1700000000123 } + microseconds { 999 } }, 1700000000123.0 },
        { system_clock::time_point {}, 0.0 },
        { system_clock::time_point { -seconds { 1 } }, 0.0 },
        { system_clock::time_point { -microseconds { 1 } }, 0.0 },
    };
    for (auto const& c : cases) {
        // A manual clock set to the case's time makes the stamp predictable through the overload
        // that reads a clock.
        ward::rt::ManualClock clock { c.when };
        auto event = build_ui_event(instance, kind::StopCancelled {}, clock);
        EXPECT_EQ(event.ts_ms, c.ms);
        EXPECT_EQ(event.instance, instance);
    }
    ward::rt::ManualClock before_1970 { system_clock::time_point { -hours { 24 } } };
    UiEvent const batch[] = { build_ui_event(instance, kind::WorldSaved {}, before_1970) };
    // Checks the text as well as the value: a negative zero equals 0.0 in a comparison of doubles
    // but would be written with a minus sign.
    EXPECT_TRUE(ui_event_batch_json(batch).starts_with(R"([{"ts_ms":0.0,)"));
}

TEST(UiEvent, a_console_line_on_a_full_queue_is_dropped_with_a_debug_line)
{
    // In place before the pushes, so that the line logged for the dropped event is captured.
    ward::rt::log::Capture log;
    // Room for one event: the first push fills the queue and the second finds it full, since
    // nothing is received in between.
    auto [sender, receiver] = ward::rt::make_mailbox<UiEvent>(1);
    boost::asio::io_context io;
    // The context is never run, so queuing or dropping a line has to be finished when
    // push_console_line returns.
    EventBus bus { io.get_executor() };
    bus.event_queue = sender;
    push_console_line(bus, build_ui_event(instance, kind::Command { "ban", "first" }, 1.0));
    push_console_line(bus, build_ui_event(instance, kind::Command { "ban", "second" }, 2.0));
    EXPECT_EQ(receiver.size(), 1u);
    // The older line stays queued and the newer one is lost; a full queue does not push out what
    // it already holds.
    EXPECT_EQ(std::get<kind::Command>(receiver.try_recv()->kind).detail, "first");
    auto dropped = log.events_for("hostwarden_lib::events");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, ward::rt::log::Level::Debug);
    EXPECT_EQ(dropped[0].message, "dropping a command console line: the event pump is saturated");
    // The reason for the failed send is logged as a field of its own; the test asks only that it
    // is not empty, not for its wording.
    EXPECT_FALSE(dropped[0].field("error").empty());
}

} // namespace ui_event_test

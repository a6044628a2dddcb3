/*
 * Checks how live events get their level and how a batch of them is written as JSON. Each event is
 * made by build_ui_event from an instance id, a kind and a timestamp, and ui_event_batch_json then
 * turns a run of events into one array. The level table looks at the built event alone, while the
 * batch tests compare the written text with a fixture or a literal.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <hostwarden/wire/live_events.h>
#include <limits>

namespace live_events_test {

using namespace hostwarden::events;
using ward::instance::InstanceState;

// The parse result is dereferenced unchecked during static initialisation, so the id must stay
// well formed. The one-event test spells the same id out in its expected text.
ward::core::InstanceId const instance = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

TEST(LiveEvents, the_level_comes_from_the_kind_alone)
{
    struct Case {
        UiEventKind kind;
        EventLevel level;
    };
    // State is the one kind here whose level depends on its content: crashed, crash loop and
    // broken give Warn, while updating and running give Info.
    Case const cases[] = {
        { kind::State { InstanceState::crashed(1) }, EventLevel::Warn },
        { kind::State { InstanceState::crash_loop() }, EventLevel::Warn },
        { kind::State { InstanceState::broken("r") }, EventLevel::Warn },
        { kind::State { InstanceState::updating(ward::instance::UpdatePhase::Draining) }, EventLevel::Info },
        { kind::State { InstanceState::running() }, EventLevel::Info },
        { kind::PlayerJoined { "a" }, EventLevel::Join },
        { kind::PlayerLeft { "a" }, EventLevel::Leave },
        { kind::Error { "e" }, EventLevel::Warn },
        { kind::CatalogDrift {}, EventLevel::Warn },
        { kind::WorldSaved {}, EventLevel::Save },
        { kind::Command { "ban", "x" }, EventLevel::Cmd },
        { kind::Log { "l" }, EventLevel::Info },
        { kind::Metrics {}, EventLevel::Info },
        { kind::StopCancelled {}, EventLevel::Info },
    };
    // On a mismatch the printed index is the position of the kind's alternative in the variant,
    // not the row in this table.
    for (auto const& c : cases)
        EXPECT_EQ(build_ui_event(instance, c.kind, 1.0).level, c.level) << c.kind.index();
}

TEST(LiveEvents, a_batch_of_every_kind_matches_its_fixture)
{
    std::vector<UiEvent> batch;
    // Each event takes the current value and then adds one, so the 18 events carry 1700000000000
    // to 1700000000017. Inserting a sample in the middle shifts the timestamps of those after it,
    // and the fixture with them.
    double ts = 1700000000000.0;
    // The elements of an initializer_list are const, so the loop copies each kind and the move
    // below empties that copy.
    for (UiEventKind kind : std::initializer_list<UiEventKind> {
             kind::State { InstanceState::running(ward::instance::Health::Healthy) },
             kind::Metrics { 59.75, 4, 3600, std::nullopt },
             kind::Metrics { std::numeric_limits<double>::quiet_NaN(), 0, 10, 2048.5 },
             kind::PlayerJoined { "Alice" },
             kind::PlayerLeft { "Alice" },
             kind::Error { "The metrics poll failed: timed out." },
             kind::Log { "Scheduled restart ran." },
             kind::Log { "Update was refused: no room", LogNotice::CommandRefused },
             kind::Log { "scheduled backup failed for alpha: disk full", LogNotice::ScheduledTaskFailed },
             kind::Error { "a saved server was skipped because its profile could not be read: /d/instances/x.json (bad).", LogNotice::ProfileSkipped,
                 "/d/instances/x.json" },
             kind::UpdateAvailable { std::nullopt, 24370498.0 },
             kind::CatalogDrift { {}, {}, 0 },
             kind::CatalogDrift { { "NewKey" }, { "OldKey" }, 2 },
             kind::InstallProgress { "downloading", 0.1f, 512.0, 0.0 },
             kind::WorldSaved {},
             kind::StopScheduled { 1700000060000.0, std::nullopt },
             kind::StopCancelled {},
             kind::Command { "stop_in", "in 60 seconds (silent)" },
         })
        batch.push_back(build_ui_event(instance, std::move(kind), ts++));
    auto text = ui_event_batch_json(batch);
    hostwarden::wire::testing::expect_golden("ui_events.json", text);
    // Looks for the quoted word, so it fails on a member or string value that is exactly chat,
    // whatever the fixture holds.
    EXPECT_EQ(text.find("\"chat\""), std::string::npos);
}

TEST(LiveEvents, a_batch_of_one_is_still_an_array)
{
    UiEvent saved = build_ui_event(instance, kind::WorldSaved {}, 5.0);
    // The span views the local event without copying it. The whole timestamp 5.0 keeps its
    // fraction in the text.
    EXPECT_EQ(ui_event_batch_json(std::span { &saved, 1 }),
        R"([{"ts_ms":5.0,"instance":"0190a6e2-7c3d-7b1e-8f00-1234567890ab","level":"save","kind":{"type":"world_saved"}}])");
}

} // namespace live_events_test

/*
 * Builds two JSON objects of named samples and compares each with its golden fixture. The first is
 * pasted together from payloads that are already JSON text, and the second is written through one
 * JsonWriter that write_state adds to. Both use a local add function, so a new sample is one more
 * line here and one more member in the fixture.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <hostwarden/exit/app_exit_requested.h>
#include <hostwarden/updater/app_update_available.h>
#include <hostwarden/wire/instance_records.h>

// The window-event payloads and every instance state as the page receives them: the front end reads these
// fixtures through its own types and text builders, so either side drifting fails a test.
namespace window_events_test {

using hostwarden::wire::JsonWriter;
using hostwarden::wire::testing::expect_golden;
using ward::instance::InstanceState;

TEST(WindowEventPayloads, the_close_request_and_the_update_offer_match_their_fixture)
{
    using hostwarden::exit::AppExitRequested;
    using hostwarden::updater::AppUpdateAvailable;
    std::string text = "{";
    // Name and payload are pasted in without escaping, so the name must be plain text and the
    // payload a complete JSON value.
    auto add = [&](std::string_view name, std::string const& payload) {
        // The text starts as a lone brace of length 1, so the first member gets no comma and each
        // later one does.
        if (text.size() > 1)
            text += ',';
        text += fmt::format("\"{}\":{}", name, payload);
    };
    add("AppExitRequested", write_event_payload(AppExitRequested { 2, 1, 0 }));
    add("AppExitRequested_idle", write_event_payload(AppExitRequested {}));
    // The notes hold line breaks and Markdown, so the payload has to escape them to stay valid
    // JSON.
    add("AppUpdateAvailable", write_event_payload(AppUpdateAvailable { "0.1.0-beta.22", "Faster backups.\n\n### Fixed\n- **Bold** fix." }));
    add("AppUpdateAvailable_no_notes", write_event_payload(AppUpdateAvailable { "0.1.0-beta.22", std::nullopt }));
    text += '}';
    expect_golden("window_events.json", text);
}

TEST(WindowEventPayloads, every_instance_state_matches_its_fixture)
{
    using namespace ward::instance;
    // The writer is captured by reference and shared by the calls below, so the members appear in
    // call order.
    JsonWriter out;
    out.begin_object();
    auto add = [&](std::string_view name, InstanceState const& state) {
        out.key(name);
        hostwarden::types::write_state(out, state);
    };
    add("State_not_installed", InstanceState::not_installed());
    add("State_installing", InstanceState::installing());
    add("State_stopped", InstanceState::stopped());
    add("State_starting", InstanceState::starting());
    add("State_running", InstanceState::running(Health::Healthy));
    add("State_stopping", InstanceState::stopping(StopPhase::Saving));
    add("State_crashed", InstanceState::crashed(2));
    add("State_crash_loop", InstanceState::crash_loop());
    // Each update phase here is a sample of its own, because the phase is part of the state.
    add("State_updating_draining", InstanceState::updating(UpdatePhase::Draining));
    add("State_updating_snapshotting", InstanceState::updating(UpdatePhase::Snapshotting));
    add("State_updating_steam_cmd", InstanceState::updating(UpdatePhase::SteamCmd));
    add("State_updating_verifying_build", InstanceState::updating(UpdatePhase::VerifyingBuild));
    add("State_updating_relaunching", InstanceState::updating(UpdatePhase::Relaunching));
    add("State_broken", InstanceState::broken("The install folder is gone."));
    expect_golden("instance_states.json", out.end_object().take());
}

} // namespace window_events_test

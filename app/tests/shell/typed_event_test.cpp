/*
 * Checks how a typed payload becomes a window event: it is written as JSON, its type name is
 * looked up in a registry to find the event name, and the hub sends the message to the clients
 * listening for that name. The emit functions take what they need from a state map, which must
 * hold the registry and, for delivery, the window events. A missing registry or binding stops the
 * program, while a refused name or a failed delivery comes back as an error.
 */
#include "shell/event_hub.h"
#include <gtest/gtest.h>
#include <hostwarden/exit/app_exit_requested.h>
#include <hostwarden/updater/app_update_available.h>

using namespace hostwarden;
using namespace hostwarden::shell;

namespace {

// The shell's state as the start-up sequence leaves it: the window events and their registry, and one page
// client whose messages the test keeps.
struct TypedEventFixture : testing::Test {
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>(application_events());
    commands::StateMap state;
    std::vector<std::string> sent;
    std::uint64_t client {};

    void SetUp() override
    {
        state.manage<WindowEvents>(hub);
        // The registry comes from the hub itself, so the names that emissions look up are the ones
        // the hub was built with.
        state.manage<TypedEvents>(hub->registry());
        client = hub->add_client([this](std::string text) {
            sent.push_back(std::move(text));
            return true;
        });
    }
};

} // namespace

TEST(EventPayloads, every_member_is_written_in_order_and_an_absent_one_as_null)
{
    struct Case {
        std::string written;
        std::string expected;
    };
    // 4294967295 is the largest 32-bit unsigned value and must not turn negative. The byte 0xff is
    // never valid in UTF-8, so it is written as the replacement character U+FFFD, bytes ef bf bd,
    // which keeps the message valid text.
    Case const cases[] = {
        { write_event_payload(exit::AppExitRequested { 2, 0, 1 }), R"({"running":2,"updating":0,"busy":1})" },
        { write_event_payload(exit::AppExitRequested {}), R"({"running":0,"updating":0,"busy":0})" },
        { write_event_payload(exit::AppExitRequested { 4294967295u, 1, 0 }), R"({"running":4294967295,"updating":1,"busy":0})" },
        { write_event_payload(updater::AppUpdateAvailable { "1.2.3", std::nullopt }), R"({"version":"1.2.3","notes":null})" },
        { write_event_payload(updater::AppUpdateAvailable { "1.2.3", "Fixes \"x\"\n" }), R"({"version":"1.2.3","notes":"Fixes \"x\"\n"})" },
        { write_event_payload(updater::AppUpdateAvailable { "2.0", "bad \xff byte" }), "{\"version\":\"2.0\",\"notes\":\"bad \xef\xbf\xbd byte\"}" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.written, c.expected);
}

TEST_F(TypedEventFixture, a_payload_reaches_the_listeners_of_its_own_event_name_with_members_in_order)
{
    // The id is kept because the message carries it back, and the comparison below covers the
    // whole text.
    auto exit_listener = hub->listen(client, "app-exit-requested");
    hub->listen(client, "app-update-available");
    ASSERT_TRUE(exit::emit_app_exit_requested(state, { 2, 0, 1 }));
    ASSERT_EQ(sent.size(), 1u) << "only the listener of app-exit-requested";
    // Doubled braces are fmt's escape for a literal brace; the single `{}` takes the listener's
    // id.
    EXPECT_EQ(sent[0], fmt::format(R"({{"kind":"event","event":"app-exit-requested","id":{},"payload":{{"running":2,"updating":0,"busy":1}}}})", exit_listener));

    ASSERT_TRUE(updater::emit_app_update_available(state, { "1.2.3", std::nullopt }));
    ASSERT_EQ(sent.size(), 2u);
    // The id of this second listener was not kept, so only the event name and the payload are
    // looked for.
    EXPECT_NE(sent[1].find(R"("event":"app-update-available")"), std::string::npos);
    EXPECT_NE(sent[1].find(R"("payload":{"version":"1.2.3","notes":null}})"), std::string::npos) << sent[1];
}

TEST_F(TypedEventFixture, an_emission_nobody_listens_to_succeeds_and_sends_nothing)
{
    EXPECT_TRUE(exit::emit_app_exit_requested(state, {}));
    EXPECT_TRUE(sent.empty());
}

TEST(TypedEventFaults, a_registry_fault_stops_the_program_and_a_delivery_fault_is_returned)
{
    commands::StateMap empty;
    // EXPECT_DEATH runs the statement in a child process, so the test itself carries on after the
    // abort.
    EXPECT_DEATH((void)exit::emit_app_exit_requested(empty, {}), "registry is not in the shell's state");

    commands::StateMap unregistered;
    auto partial = std::make_shared<TypedEvents>();
    // Only the update payload is bound. The same map therefore serves two cases: the exit payload
    // finds no name and stops the program, while the update payload finds its name and fails
    // later, at delivery.
    partial->add("app-update-available", "AppUpdateAvailable");
    unregistered.manage<TypedEvents>(partial);
    EXPECT_DEATH((void)exit::emit_app_exit_requested(unregistered, {}), "no window event is registered for the payload");

    // A registry without the windows: the delivery fails and says which event.
    auto delivered = updater::emit_app_update_available(unregistered, { "1.0", std::nullopt });
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().message, "The window event app-update-available could not be delivered to the windows.");

    // A name the shell would refuse is never handed over.
    commands::StateMap badly_named;
    auto wrong = std::make_shared<TypedEvents>();
    // `add` takes the name with spaces as it is; the check happens at emission and returns an
    // error where a missing binding would abort.
    wrong->add("app exit requested", "AppExitRequested");
    badly_named.manage<TypedEvents>(wrong);
    auto refused = exit::emit_app_exit_requested(badly_named, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("`app exit requested` is not valid"), std::string::npos) << refused.error().message;
}

TEST(TypedEventRegistry, a_payload_type_bound_twice_stops_the_program)
{
    auto events = application_events();
    // The event name is new, but the payload type already has one. Types are the lookup key, so a
    // second binding would make `name_of` ambiguous.
    EXPECT_DEATH(events.add("app-exit-asked", "AppExitRequested"), "registered twice");
    EXPECT_EQ(events.name_of("AppUpdateInstallState"), "app-update-install-state");
    EXPECT_EQ(events.name_of("Unknown"), std::nullopt);
}

TEST(TypedEventNames, the_shell_takes_only_its_name_characters)
{
    // Besides letters and digits the accepted names use '-', '_', ':' and '/'. A dot, a space, a
    // letter outside ASCII and the empty name are refused.
    for (std::string_view good : { "app-exit-requested", "hostwarden://lagged", "a_b", "X9" })
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    for (std::string_view bad : { "", "app exit", "app.exit", "é" })
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

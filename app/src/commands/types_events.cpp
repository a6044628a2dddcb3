// The payloads of the typed window events, and the records of the live event stream.

#include <cstdio>
#include <cstdlib>
#include <hostwarden/commands/type_registry.h>
#include <hostwarden/exit/app_exit_requested.h>
#include <hostwarden/updater/app_update_available.h>

namespace hostwarden::commands {

namespace {

// Describes the window event payloads and the live event stream to the registry from which the
// front-end types are generated. The two window payloads are converted from the field tables their
// own types carry; the stream's types are written out by hand. The stream types refer to each
// other by name, and one of those names, State, is registered by add_instance_types, so the
// generated text needs that function's types as well.
constexpr std::string_view events_module = "hostwarden_lib::events";

// The window-event payloads describe their own members (for the event registry); their description here is made
// from the same table so the two cannot drift apart.
ValueType payload_value(shell::PayloadField const& field)
{
    if (field.type == "number")
        return integer(); // The payloads' numbers are counts.
    if (field.type == "string")
        return text();
    // The match is exact, spaces included: "null | string" would fall through to the abort below.
    if (field.type == "string | null")
        return or_null(text());
    // An unknown spelling ends the program instead of putting a guessed type into the generated
    // text. The explicit length lets the name be printed without a terminating null character.
    std::fprintf(stderr, "The payload member %.*s has a type the front-end types do not know.\n", static_cast<int>(field.name.size()), field.name.data());
    std::abort();
}

template<shell::EventPayload P>
TypeDescription payload_description()
{
    // Members keep the order of P::fields, which is also the order of the generated lines.
    std::vector<Member> members;
    for (auto const& field : P::fields)
        members.push_back(member(field.name, payload_value(field), field.doc));
    return record(P::type_name, P::module_path, P::doc, std::move(members));
}

// An error or log line: its text, and what it reports for the readers that act on it.
std::vector<Member> line_members()
{
    // The error and log variants share this list, so a line with another notice still carries
    // profile_path, as null.
    return { member("message", text()), member("notice", named("LogNotice")),
        member("profile_path", or_null(text()), "The skipped profile's file for a profile_skipped notice; null otherwise.") };
}

} // namespace

void add_event_types(TypeRegistry& registry)
{
    registry.add(payload_description<exit::AppExitRequested>());
    registry.add(payload_description<updater::AppUpdateAvailable>());

    // The union is an ordinary member here, not a merged one, so a state change nests twice: kind
    // holds { type: 'state', state: { state: 'running', ... } }.
    registry.add(record("UiEvent", events_module, "One thing that happened to one instance; each channel message is an array of them.",
        {
            member("ts_ms", f64(), "When the event was built, in milliseconds since the Unix epoch."),
            member("instance", text()),
            defaulted("level", named("EventLevel"), "The console's tag, derived from the kind."),
            member("kind", named("UiEventKind")),
        }));
    registry.add(string_union("EventLevel", events_module, "The console's severity tag; chat has no producer yet.",
        { "info", "save", "join", "leave", "warn", "cmd", "chat" }));
    registry.add(string_union("LogNotice", events_module, "What an error or log line reports, so that no reader searches its words.",
        { "plain", "command_refused", "scheduled_task_failed", "profile_skipped" }));
    // Each variant becomes one object with the tag first: player_joined gives { type:
    // 'player_joined'; name: string }, and world_saved, which has no members, gives { type:
    // 'world_saved' }.
    registry.add(tagged_union("UiEventKind", events_module, "What happened, tagged by \"type\" in snake case, the variant's data beside the tag.", "type",
        {
            variant("state", { member("state", named("State")) }),
            variant("metrics", { member("serverfps", f64()), member("players", integer()), member("uptime", integer()), member("rss_mb", f64()) }),
            variant("player_joined", { member("name", text()) }),
            variant("player_left", { member("name", text()) }),
            variant("error", line_members()),
            variant("log", line_members()),
            variant("update_available", { member("installed", f64()), member("remote", f64()) }),
            variant("catalog_drift",
                { member("new_keys", list_of(text())), member("removed_keys", list_of(text())), member("changed_defaults", integer()) }),
            variant("install_progress",
                { member("stage", text()), member("pct", f64()), member("downloaded_mb", f64()), member("total_mb", f64()) },
                "One SteamCMD progress sample; pct can fall back to 0, so render the latest sample as it is."),
            variant("world_saved"),
            variant("stop_scheduled", { member("deadline_ms", f64()), member("message", or_null(text())) }),
            variant("stop_cancelled"),
            variant("command", { member("command", text()), member("detail", text()) }),
        }));
}

} // namespace hostwarden::commands

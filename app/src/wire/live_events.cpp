/*
 * Gives each event a severity level and writes events as JSON for the UI. build_ui_event derives
 * the level from the kind and stores both with a time and an instance; write_ui_event later wraps
 * the kind's own object in that envelope, and ui_event_batch_json does so for a whole span. Levels
 * and notices reach the output as fixed lower-case words, while instance states are written by the
 * instance record code.
 */
#include <hostwarden/wire/live_events.h>
#include <hostwarden/wire/overloaded.h>

#include <hostwarden/wire/instance_records.h>

namespace hostwarden::events {

using wire::Overloaded;

EventLevel level_of(UiEventKind const& kind)
{
    using ward::instance::StateKind;
    // The typed lambdas win over the generic one wherever they match, because overload resolution
    // prefers a non-template on an equal match; their order does not matter. A kind without its
    // own lambda becomes Info, so a newly added kind compiles here without notice.
    return std::visit(Overloaded {
                          [](kind::State const& state) {
                              // Only a state event needs its content examined: the two crash
                              // states and Broken warn, and other states are informational.
                              auto k = state.state.kind();
                              return k == StateKind::Crashed || k == StateKind::CrashLoop || k == StateKind::Broken ? EventLevel::Warn : EventLevel::Info;
                          },
                          [](kind::PlayerJoined const&) { return EventLevel::Join; },
                          [](kind::PlayerLeft const&) { return EventLevel::Leave; },
                          [](kind::Error const&) { return EventLevel::Warn; },
                          [](kind::CatalogDrift const&) { return EventLevel::Warn; },
                          [](kind::WorldSaved const&) { return EventLevel::Save; },
                          [](kind::Command const&) { return EventLevel::Cmd; },
                          [](auto const&) { return EventLevel::Info; },
                      },
        kind);
}

std::string_view event_level_name(EventLevel level)
{
    switch (level) {
    case EventLevel::Info: return "info";
    case EventLevel::Save: return "save";
    case EventLevel::Join: return "join";
    case EventLevel::Leave: return "leave";
    case EventLevel::Warn: return "warn";
    case EventLevel::Cmd: return "cmd";
    case EventLevel::Chat: return "chat";
    }
    // Reached only by a value outside the listed enumerators, since each case returns.
    return "info";
}

std::string_view log_notice_name(LogNotice notice)
{
    switch (notice) {
    case LogNotice::Plain: return "plain";
    case LogNotice::CommandRefused: return "command_refused";
    case LogNotice::ScheduledTaskFailed: return "scheduled_task_failed";
    case LogNotice::ProfileSkipped: return "profile_skipped";
    }
    return "plain";
}

namespace {

// Shared by error and log events, which differ only in the type word. Adds members to an object
// the caller has already opened and will close. The profile_path key is written every time, but
// its value is null unless the notice is ProfileSkipped, even if a path was passed.
void write_line(wire::JsonWriter& out, std::string_view type, std::string const& message, LogNotice notice, std::string const& profile_path)
{
    out.key("type").string(type).key("message").string(message).key("notice").string(log_notice_name(notice)).key("profile_path");
    if (notice == LogNotice::ProfileSkipped)
        out.string(profile_path);
    else
        out.null();
}

} // namespace

UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind, double now_ms)
{
    // The level has to be computed before the kind is moved into the event on the next line.
    auto level = level_of(kind);
    return UiEvent { now_ms, instance, level, std::move(kind) };
}

// Writes one flat object whose type member tells which other members follow. The visitor has no
// generic fallback, so a kind added to the variant fails to compile until it gets a lambda here.
void write_ui_event_kind(wire::JsonWriter& out, UiEventKind const& event)
{
    out.begin_object();
    std::visit(Overloaded {
                   [&](kind::State const& k) {
                       out.key("type").string("state").key("state");
                       // The state is an object of its own under the state key, so its name sits
                       // one level deeper, at state.state.
                       types::write_state(out, k.state);
                   },
                   [&](kind::Metrics const& k) {
                       // Doubles and integers look different in the output: a serverfps of 60 is
                       // written as 60.0, a players count of 5 as 5. A serverfps that is not
                       // finite becomes null.
                       out.key("type").string("metrics").key("serverfps").f64(k.serverfps).key("players").integer(k.players);
                       out.key("uptime").integer(k.uptime).key("rss_mb").optional_f64(k.rss_mb);
                   },
                   [&](kind::PlayerJoined const& k) { out.key("type").string("player_joined").key("name").string(k.name); },
                   [&](kind::PlayerLeft const& k) { out.key("type").string("player_left").key("name").string(k.name); },
                   [&](kind::Error const& k) { write_line(out, "error", k.message, k.notice, k.profile_path); },
                   [&](kind::Log const& k) { write_line(out, "log", k.message, k.notice, k.profile_path); },
                   [&](kind::UpdateAvailable const& k) {
                       out.key("type").string("update_available").key("installed").optional_f64(k.installed).key("remote").f64(k.remote);
                   },
                   [&](kind::CatalogDrift const& k) {
                       out.key("type").string("catalog_drift").key("new_keys").strings(k.new_keys).key("removed_keys").strings(k.removed_keys);
                       out.key("changed_defaults").integer(k.changed_defaults);
                   },
                   [&](kind::InstallProgress const& k) {
                       // Written as a float so that the shortest digits for that precision are
                       // used: 0.1f gives 0.1, where widening to double would give
                       // 0.10000000149011612.
                       out.key("type").string("install_progress").key("stage").string(k.stage).key("pct").f32(k.pct);
                       out.key("downloaded_mb").f64(k.downloaded_mb).key("total_mb").f64(k.total_mb);
                   },
                   [&](kind::WorldSaved const&) { out.key("type").string("world_saved"); },
                   [&](kind::StopScheduled const& k) {
                       out.key("type").string("stop_scheduled").key("deadline_ms").f64(k.deadline_ms).key("message").optional_string(k.message);
                   },
                   [&](kind::StopCancelled const&) { out.key("type").string("stop_cancelled"); },
                   [&](kind::Command const& k) { out.key("type").string("command").key("command").string(k.command).key("detail").string(k.detail); },
               },
        event);
    out.end_object();
}

void write_ui_event(wire::JsonWriter& out, UiEvent const& event)
{
    out.begin_object().key("ts_ms").f64(event.ts_ms).key("instance").string(event.instance.text());
    out.key("level").string(event_level_name(event.level)).key("kind");
    // Fills the kind key opened at the end of the previous line with a nested object.
    write_ui_event_kind(out, event.kind);
    out.end_object();
}

std::string ui_event_batch_json(std::span<UiEvent const> events)
{
    wire::JsonWriter out;
    wire::write_array(out, events, write_ui_event);
    return out.take();
}

} // namespace hostwarden::events

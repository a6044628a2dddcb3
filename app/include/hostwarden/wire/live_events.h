#pragma once

// The records of the live event stream: one thing that happened to one instance, its console level and its
// payload. Each channel message is one JSON array of events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>
#include <hostwarden/wire/json_writer.h>
#include <ward/core/model/uuid.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/manager/events.h>

namespace hostwarden::events {

using ward::instance::event::LogNotice;

namespace kind {
struct State {
    ward::instance::InstanceState state;
};
struct Metrics {
    double serverfps { 0 };
    std::uint32_t players { 0 };
    std::uint32_t uptime { 0 };
    std::optional<double> rss_mb;
};
struct PlayerJoined {
    std::string name;
};
struct PlayerLeft {
    std::string name;
};
// A line's notice tells the front end what the line reports (a refusal, a failed scheduled task, a skipped
// profile and its file) without reading its words.
struct Error {
    std::string message;
    LogNotice notice { LogNotice::Plain };
    std::string profile_path {};
};
struct Log {
    std::string message;
    LogNotice notice { LogNotice::Plain };
    std::string profile_path {};
};
struct UpdateAvailable {
    std::optional<double> installed;
    double remote { 0 };
};
struct CatalogDrift {
    std::vector<std::string> new_keys;
    std::vector<std::string> removed_keys;
    std::uint32_t changed_defaults { 0 };
};
struct InstallProgress {
    std::string stage;
    float pct { 0 };
    double downloaded_mb { 0 };
    double total_mb { 0 };
};
struct WorldSaved { };
struct StopScheduled {
    double deadline_ms { 0 };
    std::optional<std::string> message;
};
struct StopCancelled { };
struct Command {
    std::string command;
    std::string detail;
};
} // namespace kind

/// What happened, tagged by "type" in snake_case; the order is the variants' order on the wire.
using UiEventKind = std::variant<kind::State, kind::Metrics, kind::PlayerJoined, kind::PlayerLeft, kind::Error, kind::Log,
    kind::UpdateAvailable, kind::CatalogDrift, kind::InstallProgress, kind::WorldSaved, kind::StopScheduled, kind::StopCancelled,
    kind::Command>;

/// The console's severity tag. Chat has no producer yet; it keeps the console's filter a closed set.
enum class EventLevel : std::uint8_t { Info, Save, Join, Leave, Warn, Cmd, Chat };

/// The level of a kind, from the kind alone (never from a message's text).
EventLevel level_of(UiEventKind const&);
std::string_view event_level_name(EventLevel);
std::string_view log_notice_name(LogNotice);

/// One event of one instance; `ts_ms` is wall-clock milliseconds since the Unix epoch.
struct UiEvent {
    double ts_ms { 0 };
    ward::core::InstanceId instance;
    EventLevel level { EventLevel::Info };
    UiEventKind kind;
};

/// Stamps the time and derives the level.
UiEvent build_ui_event(ward::core::InstanceId instance, UiEventKind kind, double now_ms);

void write_ui_event_kind(wire::JsonWriter&, UiEventKind const&);
void write_ui_event(wire::JsonWriter&, UiEvent const&);
/// One channel message: the events in queue order, as an array even for one.
std::string ui_event_batch_json(std::span<UiEvent const>);

} // namespace hostwarden::events

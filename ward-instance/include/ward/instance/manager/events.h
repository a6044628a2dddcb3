#pragma once

// The manager's events: one broadcast channel per manager, keeping the newest 1024. Publishers build the event at
// the moment they publish it; a send without subscribers is dropped, and a subscriber that falls behind loses the
// oldest events and is told how many.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <ward/core/model/uuid.h>
#include <ward/instance/actor/state.h>
#include <ward/rt/channel/broadcast.h>

namespace ward::instance {

namespace event {

/// Kind 0: the actor published a new state.
struct State {
    InstanceState state;
    bool operator==(State const&) const = default;
};
/// What a log line reports, so that a reader acts on it without reading its words.
enum class LogNotice : std::uint8_t {
    Plain,
    /// An actor refused a command it was given ("<command> was refused: <reason>").
    CommandRefused,
    /// A scheduled task failed, or was skipped for want of a backup destination.
    ScheduledTaskFailed,
    /// A stored profile could not be read; `profile_path` names it.
    ProfileSkipped,
};

/// Kind 1: a line for the instance's log view.
struct Log {
    std::string message;
    LogNotice notice { LogNotice::Plain };
    /// The skipped profile's file for `ProfileSkipped`; empty otherwise.
    std::string profile_path {};
    bool operator==(Log const&) const = default;
};
/// Kind 2: the memory watchdog restarted the server at this resident size (MiB).
struct RssRestartTriggered {
    std::uint64_t rss_mb { 0 };
    bool operator==(RssRestartTriggered const&) const = default;
};
/// Kind 3: a memory and processor sample.
struct RssSample {
    std::uint64_t rss_mb { 0 };
    float cpu_pct { 0.0f };
    bool operator==(RssSample const&) const = default;
};
/// Kind 4: one SteamCMD progress line; `stage` is the lowercase stage word.
struct InstallProgress {
    std::string_view stage;
    std::uint64_t downloaded_mb { 0 };
    std::uint64_t total_mb { 0 };
    float pct { 0.0f };
    bool operator==(InstallProgress const&) const = default;
};
/// Kind 5: Steam offers a newer build than the one installed.
struct UpdateAvailable {
    std::optional<std::uint64_t> installed;
    std::uint64_t remote { 0 };
    bool operator==(UpdateAvailable const&) const = default;
};
/// Kind 6: a server this program did not start answers the instance's REST port.
struct ForeignServer {
    std::string world_guid;
    bool world_in_install { false };
    bool operator==(ForeignServer const&) const = default;
};
/// Kind 7: a timed graceful stop was armed.
struct StopScheduled {
    std::optional<std::string> message;
    std::chrono::system_clock::time_point deadline {};
    bool operator==(StopScheduled const&) const = default;
};
/// Kind 8: an armed stop was cancelled.
struct StopCancelled {
    bool operator==(StopCancelled const&) const = default;
};
/// Kind 9: the server's shipped default settings differ from the built-in catalog.
struct CatalogDrift {
    std::vector<std::string> new_keys;
    std::vector<std::string> removed_keys;
    std::uint32_t changed_defaults { 0 };
    bool operator==(CatalogDrift const&) const = default;
};

} // namespace event

/// What happened, with its data; the variant index is the kind's identity (nothing persists it).
using EventKind = std::variant<event::State, event::Log, event::RssRestartTriggered, event::RssSample, event::InstallProgress,
    event::UpdateAvailable, event::ForeignServer, event::StopScheduled, event::StopCancelled, event::CatalogDrift>;

/// One event of the instance manager about one instance.
struct ManagerEvent {
    EventKind kind;
    /// When it was published (wall clock).
    std::chrono::system_clock::time_point ts {};
    core::InstanceId instance;

    bool operator==(ManagerEvent const&) const = default;
};

/// How many events the channel keeps for a subscriber that has not read them yet.
inline constexpr std::size_t manager_event_capacity = 1024;

/// The sending end of the manager's events. Shared: the forwarders and scheduler runners keep copies of it.
using EventSender = std::shared_ptr<rt::BroadcastSender<ManagerEvent>>;
using EventReceiver = rt::BroadcastReceiver<ManagerEvent>;

/// A fresh channel with room for 1024 events and no subscriber.
EventSender make_event_channel(std::size_t capacity = manager_event_capacity);

/// The event stamped with the current wall-clock time.
ManagerEvent make_event(core::InstanceId instance, EventKind kind);

/// Sends to every current subscriber without waiting. With none the event is dropped: not a failure, not logged.
void publish_event(EventSender const& sender, ManagerEvent event);

} // namespace ward::instance

#pragma once

// The application's records for the front end: network checks, players and bans, metric points, and the
// application's own update check and install status. The settings and notification-preference records are the
// settings' and notifier's own (`AppSettingsDto`, `NotifyPrefsDto`, with their readers); they are written here
// through their own member-ordered forms.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <hostwarden/appsettings/app_settings_dto.h>
#include <hostwarden/notify/notify_prefs_dto.h>
#include <hostwarden/wire/json_writer.h>

namespace hostwarden::types {

/// Why ports may still be forwarded to this machine while the status is not mapped: an unmap the router did not
/// answer, an unmap it refused, a failed map whose first port could not be taken back, or a router that holds only
/// some of a lease's ports (a map cut short).
enum class UpnpPending : std::uint8_t { UnmapUnreached, UnmapRefused, RollbackFailed, PartlyMapped };

/// What this application's own lease record says of a UPnP mapping.
struct UpnpStatusDto {
    bool mapped { false };
    std::optional<double> lease_expires_ms;
    std::optional<double> lease_remaining_ms; // Clamped at zero.
    std::optional<UpnpPending> pending;

    bool operator==(UpnpStatusDto const&) const = default;
};

/// The instance's two inbound-allow rules: Unknown when the table could not be read, never Missing.
enum class FirewallStatus : std::uint8_t { Allowed, Missing, Unknown, Blocked, Restricted };

/// The firewall status with what it rests on: the chain that drops the ports (Blocked), the sources let in
/// (Restricted), or why it is not known (Unknown), as a clause for the operator.
struct FirewallStatusDto {
    FirewallStatus status { FirewallStatus::Unknown };
    std::optional<std::string> detail;

    bool operator==(FirewallStatusDto const&) const = default;
};

/// Whether something on this machine is bound to each port now; says nothing about the internet.
struct PortListenCheckDto {
    bool game_udp_listening { false };
    bool query_udp_listening { false };
    bool rest_tcp_listening { false };
};

/// One point (or merged bucket) of metric history.
struct MetricPointDto {
    double ts_ms { 0 };
    std::optional<double> rss_mb;
    std::optional<double> cpu_pct;
    std::optional<std::uint32_t> players;
    std::optional<double> serverfps;
    std::optional<double> frametime_ms;
};

/// One online player; an empty `userid` is a crossplay player, moderated by `playerid`.
struct PlayerRow {
    std::string name;
    std::string userid;
    std::string playerid;
    std::optional<std::uint32_t> level;
    std::optional<double> ping;
};

/// A ban this application issued and recorded.
struct BanRow {
    std::string userid;
    std::string name;
    std::string reason;
    double at_ms { 0 };
};

void write_upnp_status(wire::JsonWriter&, UpnpStatusDto const&);
void write_firewall_status(wire::JsonWriter&, FirewallStatusDto const&);
void write_port_listen_check(wire::JsonWriter&, PortListenCheckDto const&);
void write_metric_point(wire::JsonWriter&, MetricPointDto const&);
void write_player_row(wire::JsonWriter&, PlayerRow const&);
void write_ban_row(wire::JsonWriter&, BanRow const&);
void write_app_settings(wire::JsonWriter&, AppSettingsDto const&);
void write_notify_prefs(wire::JsonWriter&, notify::NotifyPrefsDto const&);

} // namespace hostwarden::types

namespace hostwarden::updater {

/// The result of one update check.
struct UpdateCheckDto {
    std::string current;
    std::optional<std::string> available;
    std::optional<std::string> notes;
};

namespace install {
struct Checking { };
struct Downloading {
    double received { 0 };
    std::optional<double> total;
};
struct Draining { };
struct Installing { };
struct ReadyToRestart { };
struct Failed {
    std::string message;
    /// The operator cancelled the install (the window titles it "cancelled", not "not installed").
    bool cancelled { false };
};
} // namespace install

/// Where an install the operator asked for has got to; tagged by "phase" in camel case.
using AppUpdateInstallState = std::variant<install::Checking, install::Downloading, install::Draining, install::Installing,
    install::ReadyToRestart, install::Failed>;

namespace status {
struct Live {
    AppUpdateInstallState state;
};
struct Interrupted {
    std::string message;
};
struct Updated {
    std::string version;
};
struct Idle { };
} // namespace status

/// What a (re)loaded window learns of an application install; tagged by "kind" in snake case.
using UpdateInstallStatusDto = std::variant<status::Live, status::Interrupted, status::Updated, status::Idle>;

void write_update_check(wire::JsonWriter&, UpdateCheckDto const&);
void write_install_state(wire::JsonWriter&, AppUpdateInstallState const&);
void write_install_status(wire::JsonWriter&, UpdateInstallStatusDto const&);

} // namespace hostwarden::updater

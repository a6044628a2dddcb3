// The application's settings, one instance's notification preferences, the network checks, players and bans,
// metric history, and the application's own update check and install status.

#include <hostwarden/commands/type_registry.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {
constexpr std::string_view updater_module = "hostwarden_lib::updater";
} // namespace

void add_app_types(TypeRegistry& registry)
{
    registry.add(record("AppSettingsDto", types_module,
        "The application settings as the settings pane shows and saves them; eula_acceptance_required is computed and never read back.",
        {
            defaulted("discord_webhook_url", or_null(text())),
            member("notifications_enabled", boolean()),
            defaulted("backup_root", or_null(text()), "The backup folder as text; null means the default folder. The form sends null, never \"\"."),
            member("keep_last", integer(), "Archives kept per instance; 0 keeps them all."),
            member("metrics_retention_days", integer()),
            defaulted("update_check_minutes", integer(), "Minutes between remote build checks; 0 turns them off."),
            defaulted("auto_firewall", boolean()),
            defaulted("beta_channel", boolean()),
            defaulted("auto_update_check", boolean()),
            defaulted("crash_reports", boolean()),
            defaulted("analytics", boolean()),
            defaulted("launch_at_startup", boolean()),
            defaulted("auto_start_servers", boolean()),
            defaulted("console_window_mode", named("ConsoleWindowModeDto")),
            defaulted("eula_acceptance_required", boolean(), "Whether the first-run EULA gate must be shown; the back end's answer only."),
        }));
    registry.add(string_union("ConsoleWindowModeDto", types_module, "How a server's console window is shown when it is spawned.",
        { "hidden", "minimised", "normal" }));
    registry.add(record("NotifyPrefsDto", types_module, "One instance's notification toggles and webhook override; an empty object is a valid request.",
        {
            defaulted("webhook_override", or_null(text()), "Used instead of the global webhook; blank or null means the global one."),
            defaulted("crash", boolean()),
            defaulted("update", boolean()),
            defaulted("backup", boolean()),
            defaulted("joins", boolean()),
        }));
    registry.add(string_union("UpnpPending", types_module,
        "Why ports may still be forwarded to this machine while mapped is false: an unmap the router did not answer, one it refused, a "
        "failed map whose first port could not be taken back, or a router that holds only some of the lease's ports (a map cut short by a "
        "crash or an add the router did not answer); Unmap removes what it holds.",
        { "unmap_unreached", "unmap_refused", "rollback_failed", "partly_mapped" }));
    registry.add(record("UpnpStatusDto", types_module,
        "What this application's own lease record says of a UPnP mapping, checked against the router the lease was made on when it says mapped.",
        {
            member("mapped", boolean()),
            member("lease_expires_ms", f64()),
            defaulted("lease_remaining_ms", f64(), "Lease left, clamped at zero; count this down rather than subtract two times."),
            defaulted("pending", or_null(named("UpnpPending")), "Set while ports may still be forwarded although mapped is false; null otherwise."),
        }));
    registry.add(string_union("FirewallStatus", types_module,
        "The instance's two inbound-allow rules; unknown when the table could not be read, or a rule's condition could not be decided, never "
        "missing; blocked when both exist but a chain still drops the ports from the LAN; restricted when they get through from some source "
        "addresses only (the whole LAN among them).",
        { "allowed", "missing", "unknown", "blocked", "restricted" }));
    registry.add(record("FirewallStatusDto", types_module, "The firewall status and what it rests on.",
        {
            member("status", named("FirewallStatus")),
            member("detail", or_null(text()), "The chain that drops the ports, the sources let in, or why the status is not known; a clause."),
        }));
    registry.add(record("PortListenCheckDto", types_module, "Whether something on this machine is bound to each port now; says nothing about the internet.",
        { member("game_udp_listening", boolean()), member("query_udp_listening", boolean()), member("rest_tcp_listening", boolean()) }));
    registry.add(record("MetricPointDto", types_module, "One point of metric history, or the mean of one bucket of samples.",
        {
            member("ts_ms", f64()),
            member("rss_mb", f64()),
            member("cpu_pct", f64()),
            member("players", or_null(integer())),
            member("serverfps", f64()),
            member("frametime_ms", f64()),
        }));
    registry.add(record("PlayerRow", types_module, "One online player; an empty userid is a crossplay player, moderated by playerid.",
        {
            member("name", text()),
            member("userid", text()),
            member("playerid", text()),
            defaulted("level", or_null(integer())),
            defaulted("ping", f64()),
        }));
    registry.add(record("BanRow", types_module, "A ban this application issued and recorded; bans made elsewhere are not listed.",
        { member("userid", text()), member("name", text()), member("reason", text()), member("at_ms", f64()) }));
    registry.add(record("UpdateCheckDto", updater_module, "The result of one update check; available is null when the running version is the newest.",
        { member("current", text()), member("available", or_null(text())), member("notes", or_null(text())) }));
    registry.add(tagged_union("UpdateInstallStatusDto", updater_module,
        "What a (re)loaded window learns of an application install, tagged by \"kind\" in snake case.", "kind",
        {
            variant("live", { member("state", named("AppUpdateInstallState")) }, "An install runs now; put the overlay back."),
            variant("interrupted", { member("message", text()) }),
            variant("updated", { member("version", text()) }),
            variant("idle"),
        }));
    registry.add(tagged_union("AppUpdateInstallState", updater_module,
        "Where an install the operator asked for has got to, tagged by \"phase\" in camel case.", "phase",
        {
            variant("checking"),
            variant("downloading", { member("received", f64()), member("total", f64(), "Null when the host sent no length.") }),
            variant("draining"),
            variant("installing"),
            variant("readyToRestart"),
            variant("failed", { member("message", text()), member("cancelled", boolean(), "The operator cancelled the install.") }),
        }));
}

} // namespace hostwarden::commands

/*
 * Turns application records into JSON by chaining calls on a JsonWriter that the caller owns. The
 * functions append to that writer in a fixed member order and return nothing. Enumerations become
 * fixed words, and variants become an object whose first member names the alternative. The two
 * settings records take another path: they are built as a JSON value, dumped to text and inserted
 * raw. Readers of the output depend on these key names and words, so a change here changes the
 * wire form.
 */
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/overloaded.h>

namespace hostwarden::types {

using wire::JsonWriter;

void write_upnp_status(JsonWriter& out, UpnpStatusDto const& status)
{
    out.begin_object().key("mapped").boolean(status.mapped).key("lease_expires_ms").optional_f64(status.lease_expires_ms);
    // The chain stops after the key "pending" because its value depends on the branch below.
    // Exactly one value has to follow the key: null when nothing is pending, otherwise one word.
    out.key("lease_remaining_ms").optional_f64(status.lease_remaining_ms).key("pending");
    if (!status.pending)
        out.null();
    else if (*status.pending == UpnpPending::UnmapUnreached)
        out.string("unmap_unreached");
    else if (*status.pending == UpnpPending::UnmapRefused)
        out.string("unmap_refused");
    else if (*status.pending == UpnpPending::RollbackFailed)
        out.string("rollback_failed");
    else
        out.string("partly_mapped");
    out.end_object();
}

namespace {

std::string_view firewall_status_word(FirewallStatus status)
{
    // The switch has no default, which lets a compiler warn about an enumerator without a word. A
    // number outside the enumeration falls through to "unknown" below.
    switch (status) {
    case FirewallStatus::Allowed: return "allowed";
    case FirewallStatus::Missing: return "missing";
    case FirewallStatus::Unknown: return "unknown";
    case FirewallStatus::Blocked: return "blocked";
    case FirewallStatus::Restricted: return "restricted";
    }
    return "unknown";
}

} // namespace

void write_firewall_status(JsonWriter& out, FirewallStatusDto const& status)
{
    out.begin_object().key("status").string(firewall_status_word(status.status)).key("detail").optional_string(status.detail).end_object();
}

void write_port_listen_check(JsonWriter& out, PortListenCheckDto const& check)
{
    out.begin_object().key("game_udp_listening").boolean(check.game_udp_listening).key("query_udp_listening").boolean(check.query_udp_listening);
    out.key("rest_tcp_listening").boolean(check.rest_tcp_listening).end_object();
}

void write_metric_point(JsonWriter& out, MetricPointDto const& point)
{
    // The timestamp and the readings sit side by side in one flat object. Readings held as
    // optionals go through the optional_ writers, so a missing one needs no branch here.
    out.begin_object().key("ts_ms").f64(point.ts_ms).key("rss_mb").optional_f64(point.rss_mb).key("cpu_pct").optional_f64(point.cpu_pct);
    out.key("players").optional_integer(point.players).key("serverfps").optional_f64(point.serverfps);
    out.key("frametime_ms").optional_f64(point.frametime_ms).end_object();
}

void write_player_row(JsonWriter& out, PlayerRow const& row)
{
    out.begin_object().key("name").string(row.name).key("userid").string(row.userid).key("playerid").string(row.playerid);
    out.key("level").optional_integer(row.level).key("ping").optional_f64(row.ping).end_object();
}

void write_ban_row(JsonWriter& out, BanRow const& row)
{
    out.begin_object().key("userid").string(row.userid).key("name").string(row.name).key("reason").string(row.reason);
    out.key("at_ms").f64(row.at_ms).end_object();
}

// Both records hold no double, so their member-ordered values print exactly as the wire form wants.
void write_app_settings(JsonWriter& out, AppSettingsDto const& settings) { out.raw(app_settings_dto_json(settings).dump()); }

void write_notify_prefs(JsonWriter& out, notify::NotifyPrefsDto const& prefs) { out.raw(notify::notify_prefs_dto_json(prefs).dump()); }

} // namespace hostwarden::types

namespace hostwarden::updater {

using wire::Overloaded;

void write_update_check(wire::JsonWriter& out, UpdateCheckDto const& check)
{
    out.begin_object().key("current").string(check.current).key("available").optional_string(check.available);
    out.key("notes").optional_string(check.notes).end_object();
}

void write_install_state(wire::JsonWriter& out, AppUpdateInstallState const& state)
{
    out.begin_object();
    // The object is opened and closed outside the visit, so a handler adds just its own members.
    // There is no catch-all handler, so a new alternative in the variant fails to compile until it
    // is given a phase word.
    std::visit(Overloaded {
                   [&](install::Checking const&) { out.key("phase").string("checking"); },
                   [&](install::Downloading const& d) { out.key("phase").string("downloading").key("received").f64(d.received).key("total").optional_f64(d.total); },
                   [&](install::Draining const&) { out.key("phase").string("draining"); },
                   [&](install::Installing const&) { out.key("phase").string("installing"); },
                   [&](install::ReadyToRestart const&) { out.key("phase").string("readyToRestart"); },
                   [&](install::Failed const& f) {
                       out.key("phase").string("failed").key("message").string(f.message).key("cancelled").boolean(f.cancelled);
                   },
               },
        state);
    out.end_object();
}

void write_install_status(wire::JsonWriter& out, UpdateInstallStatusDto const& status)
{
    out.begin_object();
    std::visit(Overloaded {
                   [&](status::Live const& live) {
                       // The chain ends on the key "state" and the nested call supplies its value
                       // as a whole object. A draining install gives
                       // {"kind":"live","state":{"phase":"draining"}}.
                       out.key("kind").string("live").key("state");
                       write_install_state(out, live.state);
                   },
                   [&](status::Interrupted const& i) { out.key("kind").string("interrupted").key("message").string(i.message); },
                   [&](status::Updated const& u) { out.key("kind").string("updated").key("version").string(u.version); },
                   [&](status::Idle const&) { out.key("kind").string("idle"); },
               },
        status);
    out.end_object();
}

} // namespace hostwarden::updater

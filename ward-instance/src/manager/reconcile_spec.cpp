// The settings save's reconcile-and-write step. The change lock is held from the first check to the registry
// update, so no other change of an instance's definition, ports or registration comes in between; the entries
// lock is taken only to read the registry and to swap the entry, so readers never wait on the disk.

#include <ward/instance/manager/reconcile_spec.h>

#include <fmt/format.h>
#include <optional>
#include <ward/core/model/validation.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/import_settings.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace {

namespace fs = std::filesystem;
using core::CoreError;
using core::ini::IniValue;

constexpr std::string_view stop_first = "Stop the server first, then save.";
constexpr std::string_view repair_first
    = "Repair the instance, or restart Hostwarden so it can re-check the install — once the instance is Stopped, save again.";

/// The remedy when a server process may be using the admin endpoint in this state; none when it cannot be.
std::optional<std::string_view> admin_endpoint_remedy(InstanceState const& state)
{
    // Kinds that fall to the default allow the admin port and password to change, so a new kind in
    // which a server may be running must be added above it.
    switch (state.kind()) {
    case StateKind::Starting:
    case StateKind::Running:
    case StateKind::Stopping:
    case StateKind::Updating: return stop_first;
    case StateKind::Broken: return repair_first;
    default: return std::nullopt;
    }
}

// Gives no value for a number outside 1..65535. The range check has to come before the cast, which
// would wrap: 65537 would turn into port 1.
std::optional<std::uint16_t> read_port(core::ini::IniDoc const& doc, std::string_view key)
{
    auto value = core::ini::ini_get_int(doc, key);
    if (!value || *value < 1 || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string joined(std::vector<std::string> const& words, std::string_view separator)
{
    std::string out;
    for (auto const& word : words) {
        if (!out.empty())
            out += separator;
        out += word;
    }
    return out;
}

/// What the checks and the repairs leave to be written.
struct Reconciled {
    core::ini::IniDoc document;
    core::InstanceSpec spec;
    // Names of the spec fields taken over from the document. If this stays empty, reconcile_spec
    // writes the settings file alone and leaves the profile and the registered spec as they are.
    std::vector<std::string> derived_fields;
    std::vector<std::string> warnings;
};

// Works on copies and touches neither disk nor registry, so an error from here needs no undoing.
// The order matters: the held admin fields are checked first, then the new spec is derived and
// validated as a whole, and only then are missing admin settings put back into the document.
core::CoreErrorOr<Reconciled> reconcile(InstanceEntry const& entry, InstanceState const& state, PortClaims const& claims, core::ini::IniDoc const& edited)
{
    auto const& spec = entry.spec;
    if (auto remedy = admin_endpoint_remedy(state)) {
        std::vector<std::string> held;
        // Only a real difference counts. With 8212 stored, RESTAPIPort=8212 passes while a server
        // runs and 8213 is refused.
        if (auto rest = read_port(edited, "RESTAPIPort"); rest && *rest != spec.ports.rest)
            held.emplace_back("RESTAPIPort");
        // An empty password is let through because it is no change: the stored one is written back
        // further down.
        if (auto password = core::ini::ini_get_str(edited, "AdminPassword"); password && !password->empty() && *password != spec.admin_password)
            held.emplace_back("AdminPassword");
        if (!held.empty())
            return core::fail(CoreError::invalid_spec(fmt::format(
                "{} is {}: {} cannot be changed while a server process may still be using it. A server keeps the admin endpoint it was launched with, "
                "so Hostwarden would start talking to a port (or a password) it does not answer on — the roster, moderation, broadcast and Save world "
                "would all fail silently while the instance still looked healthy. {} Nothing was written.",
                spec.slug, state_phrase(state), joined(held, " and "), *remedy)));
    }

    Reconciled out { core::ini::clone_ini_document(edited), spec, {}, {} };
    auto& doc = out.document;
    auto& next = out.spec;

    if (auto name = core::ini::ini_get_str(doc, "ServerName")) {
        if (name->empty())
            out.warnings.push_back(fmt::format("ServerName is empty in the settings file; the instance keeps the name {}", spec.name));
        else if (*name != spec.name) {
            next.name = *name;
            out.derived_fields.emplace_back("name");
        }
    }
    if (auto players = core::ini::ini_get_int(doc, "ServerPlayerMaxNum")) {
        // The range is tested on the full integer before narrowing to 8 bits; 256 cast straight to
        // std::uint8_t would become 0.
        if (*players < 0 || *players > 255)
            return core::fail(CoreError::invalid_spec(
                fmt::format("ServerPlayerMaxNum: {} is outside the 0..=255 range Hostwarden can pass as `-players`; nothing was saved", *players)));
        if (*players != spec.max_players) {
            next.max_players = static_cast<std::uint8_t>(*players);
            out.derived_fields.emplace_back("max_players");
        }
    }
    // Without the key the stored port stays in force. It goes through the same checks, so a save
    // can be refused over a clash that was there before this edit.
    auto const game = read_port(doc, "PublicPort").value_or(spec.ports.game);
    auto const rest = read_port(doc, "RESTAPIPort").value_or(spec.ports.rest);
    if (auto claimed = check_port_claim(claims, game, spec.ports.query, "PublicPort"); !claimed)
        return core::fail(std::move(claimed).error());
    if (auto claimed = check_port_claim(claims, rest, spec.ports.query, "RESTAPIPort"); !claimed)
        return core::fail(std::move(claimed).error());
    // The claims leave out this instance's own ports and check_port_claim adds only its query
    // port, so game and REST must be compared with each other here. Moving PublicPort to 8212
    // while REST stays on 8212 ends in this refusal.
    if (game == rest)
        return core::fail(CoreError::invalid_spec(fmt::format(
            "PublicPort and RESTAPIPort are both {}; one server cannot serve game traffic and its REST control plane on the same port. Nothing was saved.", game)));
    if (game != spec.ports.game) {
        next.ports.game = game;
        out.derived_fields.emplace_back("ports.game");
    }
    if (rest != spec.ports.rest) {
        next.ports.rest = rest;
        out.derived_fields.emplace_back("ports.rest");
    }
    auto const password = core::ini::ini_get_str(doc, "AdminPassword");
    if (password && !password->empty() && *password != spec.admin_password) {
        next.admin_password = *password;
        out.derived_fields.emplace_back("admin_password");
    }
    if (auto valid = core::validate_instance_spec(next); !valid)
        return core::fail(std::move(valid).error());

    std::vector<std::string> repaired;
    // In this branch next.admin_password is still the stored password, since the step above takes
    // over only a non-empty one. Writing it back keeps the file and the spec in agreement.
    if (!password || password->empty()) {
        if (auto set = set_ini_value_tracked(doc, "AdminPassword", IniValue::quoted(next.admin_password), repaired); !set)
            return core::fail(std::move(set).error());
        out.warnings.emplace_back("AdminPassword was left empty; Hostwarden's stored admin password was written back — the app authenticates to the server "
                                  "with it and cannot manage one without it");
    }
    // Comparing with an engaged optional makes a key that yields no boolean count as not enabled,
    // so it is written in that case too.
    if (core::ini::ini_get_bool(doc, "RESTAPIEnabled") != std::optional<bool> { true }) {
        if (auto set = set_ini_value_tracked(doc, "RESTAPIEnabled", IniValue::of_bool(true), repaired); !set)
            return core::fail(std::move(set).error());
        out.warnings.emplace_back("RESTAPIEnabled was off; it was turned back on — Hostwarden announces, saves and stops the server over its REST control "
                                  "plane, and can manage nothing without it");
    }
    // This is only a warning: the document keeps the setting as it was edited.
    if (core::ini::ini_get_bool(doc, "RCONEnabled") == std::optional<bool> { true })
        out.warnings.emplace_back("RCONEnabled is on: PalServer will open a second admin listener on RCONPort, on every network interface, guarded by the "
                                  "same AdminPassword as the REST control plane. Hostwarden does not use RCON and adds no firewall rule for it — only the "
                                  "host's firewall keeps that port off your network.");
    return out;
}

// A hook set in reconcile_faults takes the place of the real commit and its result is returned as
// it is, so the rollback path can be driven without a disk failure. restore_settings works the
// same way.
core::CoreErrorOr<void> commit_profile(core::StagedFile staged)
{
    if (auto const& fault = reconcile_faults().commit_profile)
        return fault(std::move(staged));
    return core::commit_staged_file(std::move(staged));
}

core::CoreErrorOr<void> restore_settings(core::ini::SettingsPrevious const& previous)
{
    if (auto const& fault = reconcile_faults().restore_settings)
        return fault(previous);
    return core::ini::restore_settings_ini(previous);
}

/// Puts the settings file back after the profile could not be committed, and says so on the log and the
/// instance's event stream. The step then fails with the commit error.
void roll_back(InstanceManager& manager, core::InstanceId id, fs::path const& settings_path, core::ini::SettingsPrevious const& previous,
               CoreError const& commit_error)
{
    // The restore is tried once, and its outcome decides only which report goes out: disk
    // unchanged, or settings file and saved spec out of step. The registry is not touched in
    // either case.
    auto const restored = restore_settings(previous);
    if (restored) {
        rt::log::error(registry_target, "settings save failed at the profile: the settings file was rolled back to what it held before, so nothing on disk changed",
            { { "instance", id }, { "settings", settings_path.string() }, { "error", commit_error.text() } });
        manager.publish_log_event(id, fmt::format("settings save failed: the instance profile could not be written ({}), so PalWorldSettings.ini was "
                                                  "rolled back and nothing was changed",
                                          commit_error.text()));
        return;
    }
    rt::log::error(registry_target,
        "settings save is torn: PalWorldSettings.ini was replaced, the instance profile could not be committed, and the settings file could not be "
        "rolled back either. The file on disk is the new one; the saved spec is still the old one. Save the settings again.",
        { { "instance", id }, { "settings", settings_path.string() }, { "error", commit_error.text() }, { "rollback", restored.error().text() } });
    manager.publish_log_event(id, fmt::format("settings save is torn: PalWorldSettings.ini was written, the instance profile could not be saved ({}) and "
                                              "the settings file could not be put back either ({}); save the settings again to bring the two back into "
                                              "agreement",
                                      commit_error.text(), restored.error().text()));
}

} // namespace

// One object for the whole process, built on the first call and handed out by reference, so a hook
// set through it reaches later saves. Access is not synchronised here: set or clear hooks only
// while no save is running.
ReconcileFaults& reconcile_faults()
{
    static ReconcileFaults faults;
    return faults;
}

// Checks, stages, commits and then publishes, in that order. Before commit_settings_ini an early
// return needs no rollback; after it, a failed profile commit has to be undone through roll_back.
// On success the caller gets the warnings that were also sent as log events.
core::CoreErrorOr<std::vector<std::string>> reconcile_spec(InstanceManager& manager, core::InstanceId id, fs::path const& settings_path,
                                                          core::ini::IniDoc const& edited)
{
    auto changing = manager.lock_changes();
    PortClaims claims;
    std::optional<InstanceEntry> entry;
    InstanceState state;
    {
        auto held = manager.lock_entries();
        // This instance's own ports stay out of the claims; otherwise a save with unchanged ports
        // would be refused as a clash with itself. Where two others share a port, the later one in
        // map order supplies the name for the message.
        for (auto const& [other, registered] : held.entries()) {
            if (other == id) {
                entry = InstanceEntry { registered.spec, clone_actor_handle(registered.handle) };
                state = registered.handle.state.current();
                continue;
            }
            for (auto port : { registered.spec.ports.game, registered.spec.ports.query, registered.spec.ports.rest })
                claims.insert_or_assign(port, registered.spec.name);
        }
    }
    if (!entry)
        return core::fail(unknown_instance(id));

    auto reconciled = reconcile(*entry, state, claims, edited);
    if (!reconciled)
        return core::fail(std::move(reconciled).error());
    bool const derived = !reconciled->derived_fields.empty();

    std::optional<core::StagedFile> profile;
    // The profile is staged before the settings file is committed, so a failure to stage it is
    // found while the old settings are still in place.
    if (derived) {
        auto staged = core::stage_profile(manager.data_root(), reconciled->spec);
        if (!staged)
            return core::fail(std::move(staged).error());
        profile.emplace(std::move(*staged));
    }
    // A failure from here on drops the staged profile, whose temporary file goes with it.
    auto staged_settings = core::ini::stage_settings_ini(settings_path, reconciled->document);
    if (!staged_settings)
        return core::fail(std::move(staged_settings).error());
    // The commit hands back what the settings file held before, which roll_back needs if the
    // profile commit then fails.
    auto previous = core::ini::commit_settings_ini(std::move(*staged_settings));
    if (!previous)
        return core::fail(std::move(previous).error());
    if (profile) {
        if (auto committed = commit_profile(std::move(*profile)); !committed) {
            roll_back(manager, id, settings_path, *previous, committed.error());
            return core::fail(std::move(committed).error());
        }
    }

    // Published only after the commits have succeeded, so settings that were rolled back are never
    // announced through the handle.
    publish_saved_settings(entry->handle, core::ini::clone_ini_document(reconciled->document));
    std::optional<std::uint64_t> generation;
    if (derived) {
        auto held = manager.lock_entries();
        // Looked up again because the entries lock was released after the first read. If the id is
        // no longer there, generation stays empty and the scheduler is not rearmed.
        if (auto found = held.entries().find(id); found != held.entries().end()) {
            found->second.spec = reconciled->spec;
            publish_spec(found->second.handle, reconciled->spec);
            // The number is drawn under the same lock as the spec swap, so saves receive their
            // generations in the order in which their specs took effect.
            generation = manager.scheduler().next_generation();
        }
    }
    // Released by hand so that rearming and the log events run without the change lock; reconciled
    // is a local and stays valid afterwards.
    changing.unlock();

    if (generation)
        rearm_scheduler(manager, id, *generation, reconciled->spec);
    if (derived)
        manager.publish_log_event(id, fmt::format("settings save: re-derived {} from PalWorldSettings.ini", joined(reconciled->derived_fields, ", ")));
    for (auto const& warning : reconciled->warnings)
        manager.publish_log_event(id, warning);
    return std::move(reconciled->warnings);
}

} // namespace ward::instance

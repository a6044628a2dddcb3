/*
 * Turns what an instance's actor reports into log lines, manager events and operator
 * notifications. Two loops run per instance: the forwarder takes notes and handles each to the end
 * before the next, while the notification worker takes state transitions, classifies them on the
 * blocking pool and delivers the result. A finished SteamCMD run also makes the forwarder compare
 * the shipped settings file with the settings catalog. Both loops end when their channel closes,
 * and both send through deliver_notification, which logs a failed delivery and lets the loop go
 * on.
 */
#include <ward/instance/manager/forward_notes.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <ward/core/ini/value.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "exit_code_text.h"
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view forwarder_target = "ward_core::manager::registry::forward_notes";

constexpr std::string_view shipped_defaults_file = "DefaultPalWorldSettings.ini";

// Maps the kind the INI parser found to the catalog's type, so that both sides of the drift check
// can be compared.
CatalogValueType value_type_of(core::ini::IniValue::Kind kind)
{
    using Kind = core::ini::IniValue::Kind;
    switch (kind) {
    case Kind::Bool: return CatalogValueType::Bool;
    case Kind::Int: return CatalogValueType::Int;
    case Kind::Float: return CatalogValueType::Float;
    case Kind::Tuple: return CatalogValueType::Tuple;
    // Quoted and bare text share one type, so a difference in quoting alone does not count as a
    // change of type, though the texts are still compared.
    case Kind::Quoted:
    case Kind::Bare: return CatalogValueType::String;
    }
    return CatalogValueType::String;
}

std::string_view stage_word(core::SteamStage stage)
{
    switch (stage) {
    case core::SteamStage::Downloading: return "downloading";
    case core::SteamStage::Verifying: return "verifying";
    case core::SteamStage::Preallocating: return "preallocating";
    case core::SteamStage::Committing: return "committing";
    case core::SteamStage::Other: return "other";
    }
    // Reached for a value outside the enumerators, which a switch without a default lets through.
    return "other";
}

/// What a classification job on the blocking pool answers; `failure` when it ended abnormally.
struct Classified {
    // With both fields empty the transition calls for no notification, which is an ordinary
    // outcome.
    std::optional<core::NotificationKind> kind {};
    std::optional<std::string> failure {};
};

/// Everything one note's handling reads; the forwarder's state apart from the channel.
struct NoteContext {
    // Lives in the forwarder's coroutine frame. The handlers take it by reference, which holds
    // because each of them is awaited before the frame can end.
    core::InstanceId instance;
    std::string instance_text;
    std::string slug;
    fs::path install_dir;
    EventSender events;
    core::NotifierHandle notifier;
    // May be null, in which case the drift check is skipped.
    std::shared_ptr<SettingsCatalog const> catalog;
    std::shared_ptr<ExitCodes> exit_codes;

    void publish(EventKind kind) const { publish_event(events, make_event(instance, std::move(kind))); }
    void publish_log(std::string text, event::LogNotice notice = event::LogNotice::Plain) const
    {
        publish(event::Log { .message = std::move(text), .notice = notice });
    }
};

asio::awaitable<void> run_drift_check(NoteContext const& context, std::uint64_t buildid)
{
    rt::log::info(forwarder_target, "install/update finished; checking the shipped defaults for catalog drift",
        { { "instance", context.instance_text }, { "buildid", buildid } });
    // Published before the catalog is looked at, so the operator learns the build even when no
    // drift check follows.
    context.publish_log(fmt::format("Steam finished: this install is on build {}.", buildid));
    if (!context.catalog) {
        rt::log::debug(registry_target, "no settings catalog is installed; the catalog drift check is skipped", { { "instance", context.instance_text } });
        co_return;
    }
    // The path and the shared pointer are copied into the job, which reads and parses the file on
    // a pool thread and so must not lean on this frame.
    auto check = [install_dir = context.install_dir, catalog = context.catalog] { return check_catalog_drift(install_dir, *catalog); };
    auto drift = co_await rt::on_blocking_pool(std::move(check));
    // Empty both when nothing differs and when the file could not be read or parsed; the latter
    // has already been logged by the check.
    if (!drift)
        co_return;
    // The event carries a 32-bit count, so a larger size is capped at the maximum instead of
    // wrapping round to a small number.
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    auto const changed = static_cast<std::uint32_t>(std::min(drift->changed.size(), most));
    context.publish(event::CatalogDrift { .new_keys = std::move(drift->new_keys), .removed_keys = std::move(drift->removed_keys), .changed_defaults = changed });
}

asio::awaitable<void> handle_stop_finished(NoteContext const& context, note::StopFinished stop)
{
    // The order of the checks sets the tone: a confirmed save and an instance without a world stay
    // at debug level, and what is left, an existing world without a fresh save, warns the operator
    // by log event and by notification.
    if (stop.confirmed) {
        rt::log::debug(forwarder_target, "the world was written during the stop", { { "instance", context.instance_text } });
        co_return;
    }
    if (!stop.world_present) {
        rt::log::debug(forwarder_target, "the stop found no world on disk; this instance has never saved one", { { "instance", context.instance_text } });
        co_return;
    }
    rt::log::warn(forwarder_target, "save verification did not confirm a fresh Level.sav after the stop", { { "instance", context.instance_text } });
    context.publish_log(save_not_confirmed_text(stop));
    co_await deliver_notification(context.notifier, context.slug, core::notification::SaveNotConfirmed {});
}

/// One note's handling, including the delivery it starts, before the next note is taken.
asio::awaitable<void> handle_note(NoteContext const& context, ActorNote note)
{
    auto const& id = context.instance_text;
    auto const& slug = context.slug;
    // The branches are tried in turn and the first match handles the note; a kind that none of
    // them names is dropped without a trace. The pointers from get_if point into the note, which
    // this coroutine owns, so they stay valid across each co_await.
    if (auto const* restart = note.get_if<note::MemoryWatchdogRestart>()) {
        context.publish(event::RssRestartTriggered { .rss_mb = restart->rss_mb });
        co_await deliver_notification(context.notifier, slug, core::notification::MemoryRestart { .rss_mb = restart->rss_mb });
    } else if (auto const* hang = note.get_if<note::HangWatchdogRestart>()) {
        context.publish_log(fmt::format("REST API unresponsive for {} probes; restarting the server", hang->failed_probes));
        co_await deliver_notification(context.notifier, slug, core::notification::HangRestart { .missed_probes = hang->failed_probes });
    } else if (auto const* sample = note.get_if<note::ResourceSample>()) {
        // Samples go out as events alone, without a log line or a notification, since they are
        // measurements and not incidents.
        context.publish(event::RssSample { .rss_mb = sample->rss_mb, .cpu_pct = sample->cpu_pct });
    } else if (auto const* stop = note.get_if<note::StopFinished>()) {
        co_await handle_stop_finished(context, *stop);
    } else if (auto const* progress = note.get_if<note::InstallProgress>()) {
        auto const& line = progress->progress;
        // Shifting by 20 divides bytes by 1,048,576 and drops the remainder: 5,242,880 bytes give
        // 5, one byte less gives 4.
        context.publish(event::InstallProgress {
            .stage = stage_word(line.stage), .downloaded_mb = line.downloaded >> 20, .total_mb = line.total >> 20, .pct = line.pct });
    } else if (auto const* finished = note.get_if<note::SteamCmdFinished>()) {
        co_await run_drift_check(context, finished->buildid);
    } else if (auto const* exited = note.get_if<note::Exited>()) {
        // Stays empty when the note carries no status; the log then says "none", and the empty
        // code is still passed on to the exit codes.
        std::optional<std::int32_t> code;
        if (exited->exit_code)
            code = static_cast<std::int32_t>(*exited->exit_code); // The status's bits, as the platform reports them.
        rt::log::warn(forwarder_target, "server exited unexpectedly", { { "instance", id }, { "exit_code", exit_code_text(code) } });
        context.exit_codes->remember(context.instance, code);
    } else if (note.is<note::ManualStart>()) {
        // The call is made for its effect of taking the stored code out; its result decides no
        // more than whether the debug line is written.
        if (context.exit_codes->take(context.instance))
            rt::log::debug(forwarder_target, "manual start cleared the previous crash's exit code", { { "instance", id } });
    } else if (auto const* refused = note.get_if<note::RefusedCommand>()) {
        rt::log::warn(forwarder_target, "actor refused a command",
            { { "instance", id }, { "slug", slug }, { "command", refused->command }, { "reason", refused->reason } });
        // Marked as a refusal, unlike the plain notices, so that a receiver can tell it apart
        // without reading the text.
        context.publish_log(fmt::format("{} was refused: {}", refused->command, refused->reason), event::LogNotice::CommandRefused);
    } else if (auto const* declined = note.get_if<note::CrashSurvivalDeclined>()) {
        rt::log::warn(forwarder_target, "crash-survival sidecar declined", { { "instance", id }, { "slug", slug }, { "reason", declined->reason } });
        context.publish_log(std::string { declined->reason });
    } else if (auto const* reattached = note.get_if<note::Reattached>()) {
        context.publish_log(fmt::format(
            "Reconnected to this server: it kept running while Hostwarden was closed (process {}), and is being supervised again.", reattached->pid));
    } else if (auto const* gone = note.get_if<note::ReattachedServerExited>()) {
        context.publish_log(fmt::format(
            "PalServer (pid {}) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose.", gone->pid));
    } else if (auto const* orphaned = note.get_if<note::Orphaned>()) {
        rt::log::error(forwarder_target, "reattach refused", { { "instance", id }, { "slug", slug }, { "why", orphaned->why } });
        context.publish_log(orphaned->why);
    } else if (auto const* unconfirmed = note.get_if<note::TransitionUnconfirmed>()) {
        rt::log::warn(forwarder_target, "a transition completed unconfirmed", { { "instance", id }, { "slug", slug }, { "why", unconfirmed->why } });
        context.publish_log(unconfirmed->why);
    } else if (auto const* foreign = note.get_if<note::OrphanDetected>()) {
        rt::log::error(forwarder_target, "orphaned server detected while confirming a reattach; refusing to publish Stopped",
            { { "instance", id }, { "slug", slug }, { "world_guid", foreign->world_guid }, { "owns_our_world", foreign->owns_our_world } });
        // Sent as an event of its own, with the world's GUID and whether that world belongs to
        // this install, instead of as a log text.
        context.publish(event::ForeignServer { .world_guid = foreign->world_guid, .world_in_install = foreign->owns_our_world });
    }
}

} // namespace

// Searches in order and returns the first match, or null for an unknown key. The pointer leads
// into the entries, so it holds as long as they are not changed.
CatalogEntry const* SettingsCatalog::find(std::string_view key) const
{
    for (auto const& entry : entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// Copies the catalog store into the smaller form the drift check uses, keeping key, default text
// and type.
SettingsCatalog settings_catalog_of(core::catalog::CatalogStore const& store)
{
    auto value_type = [](core::catalog::ValueType type) {
        switch (type) {
        case core::catalog::ValueType::Bool: return CatalogValueType::Bool;
        case core::catalog::ValueType::Int: return CatalogValueType::Int;
        case core::catalog::ValueType::Float: return CatalogValueType::Float;
        case core::catalog::ValueType::String: return CatalogValueType::String;
        // Tuple shares the return below the switch with values outside the enumerators;
        // value_type_of falls back to String instead.
        case core::catalog::ValueType::Tuple: break;
        }
        return CatalogValueType::Tuple;
    };
    SettingsCatalog catalog;
    catalog.entries.reserve(store.entries.size());
    for (auto const& entry : store.entries)
        catalog.entries.push_back(CatalogEntry { .key = entry.key, .default_text = entry.default_value, .value_type = value_type(entry.value_type) });
    return catalog;
}

// Lists the shipped settings in the catalog's form, one entry per element of the document. A
// repeated key gives repeated entries that carry the same value: Rate=1 followed by Rate=2 yields
// two entries with "2", and compare_with_catalog then skips the second.
std::vector<CatalogEntry> ingest_settings_document(core::ini::IniDoc const& document)
{
    std::vector<CatalogEntry> shipped;
    shipped.reserve(document.entries.size());
    for (auto const& element : document.entries) {
        // The key's last occurrence holds its value, as every reader of the document sees it.
        auto const* entry = core::ini::ini_doc_lookup(document, element.key);
        auto const& text = entry ? entry->value : element.value;
        // The file states no types, so the type is derived from how the value text parses.
        shipped.push_back(CatalogEntry { .key = element.key, .default_text = text, .value_type = value_type_of(core::ini::parse_ini_value(text).kind) });
    }
    return shipped;
}

// Compares in both directions. Shipped A=1, B=2 against a catalog of A=5, C=3 gives B as new, C as
// removed and A as changed from 5 to 1.
std::optional<ShippedDrift> compare_with_catalog(std::vector<CatalogEntry> const& shipped, SettingsCatalog const& catalog)
{
    ShippedDrift drift;
    // Holds views of the shipped keys, so that list must stay unchanged while the set is in use.
    // It serves twice: to skip repeats, and to find the catalog keys the file lacks.
    std::set<std::string_view> shipped_keys;
    for (auto const& entry : shipped) {
        // A key the file repeats is compared once.
        if (!shipped_keys.insert(entry.key).second)
            continue;
        auto const* known = catalog.find(entry.key);
        if (!known) {
            drift.new_keys.push_back(entry.key);
            continue;
        }
        // The defaults are compared as text, not as numbers, so 1.0 against 1.000000 counts as
        // changed.
        if (known->default_text != entry.default_text || known->value_type != entry.value_type)
            drift.changed.push_back(ChangedDefault { .key = entry.key, .catalog_default = known->default_text, .shipped_default = entry.default_text });
    }
    for (auto const& entry : catalog.entries)
        if (!shipped_keys.contains(entry.key))
            drift.removed_keys.push_back(entry.key);
    // No difference at all is answered with an empty optional, so that callers need not look into
    // three lists.
    if (drift.new_keys.empty() && drift.removed_keys.empty() && drift.changed.empty())
        return std::nullopt;
    return drift;
}

// Blocking, as it reads a file: run_drift_check calls it on the pool. A file that cannot be read
// or parsed is logged and gives the same empty answer as no drift, since the check is no reason to
// fail an install.
std::optional<ShippedDrift> check_catalog_drift(fs::path const& install_dir, SettingsCatalog const& catalog)
{
    auto const path = install_dir / shipped_defaults_file;
    auto text = rt::read_file(path);
    if (!text) {
        rt::log::warn(registry_target, "could not read the shipped defaults for the catalog drift check", { { "path", path.string() }, { "error", text.error().message } });
        return std::nullopt;
    }
    auto document = core::ini::parse_settings_ini(*text);
    if (!document) {
        rt::log::warn(registry_target, "could not parse the shipped defaults for the catalog drift check",
            { { "path", path.string() }, { "error", document.error().text() } });
        return std::nullopt;
    }
    return compare_with_catalog(ingest_settings_document(*document), catalog);
}

std::string save_not_confirmed_text(note::StopFinished const& stop)
{
    // The first two branches cover a refused save request, so the last two can take the request as
    // accepted. Accepted and forced, for example, passes both of them and ends at the third text.
    std::string_view what;
    if (!stop.save_requested && stop.forced)
        what = "the server's save request was refused and its process had to be killed.";
    else if (!stop.save_requested)
        what = "the server's save request was refused and it stopped without saving.";
    else if (stop.forced)
        what = "the server accepted the save request, but no fresh save appeared and its process had to be killed.";
    else
        what = "the server accepted the save request, but no fresh save appeared before it stopped.";
    return fmt::format("This stop could not confirm the world was written to disk: {} The saved world may be older than the session that just ended. "
                       "Take a backup before starting this server again.",
        what);
}

// Takes its arguments by value, so a caller's temporaries live on in this coroutine while the
// delivery is under way. Without a notifier it does nothing, and a failed delivery is logged and
// not returned.
asio::awaitable<void> deliver_notification(core::NotifierHandle notifier, std::string label, core::NotificationKind kind)
{
    core::Notification notification { .label = std::move(label), .kind = std::move(kind) };
    if (!notifier)
        co_return;
    // Taken before the notification is moved away, because the warning after a failed delivery
    // still needs it.
    auto const text = notification.text();
    auto delivered = co_await notifier->notify(std::move(notification));
    if (!delivered)
        rt::log::warn(registry_target, "notification delivery failed", { { "error", delivered.error().text() }, { "event", text } });
}

// Chooses the notification for a transition; empty means that none is sent. A finished update
// needs the build number from disk, which makes this a blocking call, so the worker runs it on the
// pool.
std::optional<core::NotificationKind> classify_transition(TransitionNote const& note, fs::path const& install_dir, core::SteamOps* steam)
{
    namespace n = core::notification;
    switch (note.kind) {
    case TransitionKind::Started: return n::Started {};
    case TransitionKind::Stopped: return n::Stopped {};
    case TransitionKind::Crashed: {
        auto const* crashed = note.state.get_if<state::Crashed>();
        // Falls back to attempt 1 when the note's state is not the crashed one and so holds no
        // count.
        return n::Crashed { .attempt = crashed ? crashed->attempt : 1 };
    }
    case TransitionKind::CrashLoop: return n::CrashLoop {};
    case TransitionKind::UpdateStarted: return n::UpdateStarted {};
    case TransitionKind::UpdateFinished: {
        if (!steam) {
            rt::log::warn(registry_target, "update finished but the installed buildid is unreadable", { { "error", "no SteamCMD operations are configured" } });
            return std::nullopt;
        }
        auto build = steam->installed_buildid(install_dir);
        if (!build) {
            rt::log::warn(registry_target, "update finished but the installed buildid is unreadable", { { "error", build.error().text() } });
            return std::nullopt;
        }
        // The read has two ways to come back without a number: an error, handled above, and a
        // success that found no build, handled here.
        if (!*build) {
            rt::log::warn(registry_target, "update finished but no installed buildid could be read");
            return std::nullopt;
        }
        return n::UpdateFinished { .build = **build };
    }
    }
    return std::nullopt;
}

asio::awaitable<void> run_note_forwarder(NoteForwarderInput input, std::shared_ptr<SettingsCatalog const> catalog)
{
    // Built once, with the input's fields moved in; the note channel stays behind in the input,
    // where the loop reads it.
    NoteContext const context {
        .instance = input.instance,
        .instance_text = input.instance.text(),
        .slug = std::move(input.slug),
        .install_dir = std::move(input.install_dir),
        .events = std::move(input.events),
        .notifier = std::move(input.notifier),
        .catalog = std::move(catalog),
        .exit_codes = input.exit_codes ? std::move(input.exit_codes) : std::make_shared<ExitCodes>(),
    };
    // One note at a time, so events and notifications keep the order of the notes; a slow delivery
    // holds up the notes behind it.
    for (;;) {
        auto note = co_await input.notes.recv(); // NB: named first; g++ 12 miscompiles a co_await in a condition.
        if (!note)
            break;
        co_await handle_note(context, std::move(*note));
    }
    rt::log::debug(forwarder_target, "note forwarder exiting", { { "instance", context.instance_text } });
}

// Works apart from the note forwarder, with its own channel, so a slow classification or delivery
// here does not hold up the notes.
asio::awaitable<void> run_notification_worker(NotificationWorkerInput input)
{
    auto const instance = input.instance.text();
    for (;;) {
        auto note = co_await input.transitions.recv();
        if (!note)
            co_return;
        // The job owns copies of the note and the path, and its share in the Steam operations
        // keeps the raw pointer handed to classify_transition valid. That pointer may be null,
        // which the classification handles itself.
        auto classify = [note = *note, install_dir = input.install_dir, steam = input.steam]() -> Classified {
            // Exceptions are turned into a failure text inside the job, so one bad classification
            // costs one notification and the worker goes on with the next transition.
            try {
                return Classified { .kind = classify_transition(note, install_dir, steam.get()) };
            } catch (std::exception const& error) {
                return Classified { .failure = error.what() };
            } catch (...) {
                return Classified { .failure = "unknown exception" };
            }
        };
        auto classified = co_await rt::on_blocking_pool(std::move(classify));
        if (classified.failure) {
            rt::log::warn(registry_target, "notification classification task failed", { { "instance", instance }, { "error", *classified.failure } });
            continue;
        }
        if (!classified.kind)
            continue;
        co_await deliver_notification(input.notifier, input.slug, std::move(*classified.kind));
    }
}

NoteForwarder make_note_forwarder(std::shared_ptr<SettingsCatalog const> catalog)
{
    // The catalog is copied on each call and not moved out, so one forwarder can be started for
    // many instances. The coroutine takes both arguments by value and does not depend on this
    // lambda afterwards.
    return [catalog = std::move(catalog)](NoteForwarderInput input) { return run_note_forwarder(std::move(input), catalog); };
}

NotificationWorker make_notification_worker()
{
    // Captures nothing: what a worker needs arrives in its input, which moves into the coroutine.
    return [](NotificationWorkerInput input) { return run_notification_worker(std::move(input)); };
}

} // namespace ward::instance

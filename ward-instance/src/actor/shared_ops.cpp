/*
 * Steps shared by the code that drives one instance's actor: publishing its state, telling outside
 * readers what happened, holding or giving back the install permit, and tidying up around a
 * server's exit. Almost all of it works on the fields of the Actor passed in, so the order of
 * calls matters. A move to Broken, for example, settles the permit first and publishes the state
 * last. Notes are best effort and may be dropped, while file work is awaited on the blocking pool.
 * Install progress is the exception: it runs on its own locked state, apart from the actor.
 */
#include <ward/instance/actor/shared_ops.h>
#include "actor/log_targets.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <ward/core/ini/write.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/core/save/layout.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

// Everything but Full reads as a closed channel, so call this only once Sent has been ruled out.
std::string_view send_failure_reason(rt::SendStatus status)
{
    return status == rt::SendStatus::Full ? "no available capacity" : "channel closed";
}

} // namespace

// Uses try_send so that a slow reader cannot hold the actor up. The price is that a full or closed
// channel loses the note, so nothing may depend on its arrival.
void send_note(Actor& actor, ActorNote note)
{
    if (!actor.notes)
        return;
    auto status = actor.notes->try_send(std::move(note));
    if (status != rt::SendStatus::Sent)
        rt::log::debug(machine_target, "dropping an actor note", { { "instance", actor.instance }, { "error", send_failure_reason(status) } });
}

void send_refusal(Actor& actor, std::string_view command, std::string_view reason)
{
    send_note(actor, note::RefusedCommand { .command = command, .reason = reason });
}

// This suspends even though the state is already set, so after awaiting it a caller must expect
// that other handlers on the executor have run.
asio::awaitable<void> publish_state(Actor& actor, InstanceState state)
{
    actor.state.set(std::move(state));
    // Lets watchers on the same executor see the new state before the actor goes on.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> enter_broken(Actor& actor, std::string reason)
{
    // Logged first, because the reason is moved into the state below.
    rt::log::error(machine_target, "instance is Broken", { { "instance", actor.instance }, { "reason", reason } });
    // The permit goes back before the state is published, so a watcher that reacts to Broken by
    // starting work on the install directory does not run into a permit this actor no longer
    // needs.
    release_install_permit_if_idle(actor);
    auto state = InstanceState::broken(std::move(reason));
    co_await publish_state(actor, std::move(state));
}

// The why text lands between a colon and a full stop, so pass it without closing punctuation.
std::string orphaned_reason(std::string_view slug, std::string_view why)
{
    return fmt::format("a server Hostwarden started earlier is still running for {}, and Hostwarden cannot reconnect to it: {}. It is not being "
                       "reported as stopped, because backups, restores and migrations must stay refused while something is holding this world "
                       "open. End the PalServer process (the system monitor or kill on Linux) and start the instance again.",
        slug, why);
}

// Does not set actor.orphan itself. enter_broken gives the install permit back unless orphan,
// stuck_tree or quarantine_reason is set by then, so a caller that wants the directory kept shut
// must set one first.
asio::awaitable<void> enter_orphaned(Actor& actor, std::string why, std::string note_text)
{
    auto reason = orphaned_reason(actor.spec.slug, why);
    actor.port_recheck_needed = true;
    // settings_write_back counts a change only while the sender is alive; the flag keeps this one
    // due even if the sender is gone by then.
    if (actor.settings_watch.has_changed())
        actor.write_back_pending = true; // Written back when this server is finally gone.
    actor.live_process.reset();
    send_note(actor, note::Orphaned { .why = std::move(note_text) });
    co_await enter_broken(actor, std::move(reason));
}

bool acquire_install_permit(Actor& actor, std::string_view command)
{
    // Already holding the permit is success. With a single permit per instance, a second
    // try_acquire would fail against the actor's own hold.
    if (actor.install_permit)
        return true;
    if (auto permit = actor.install_permits->try_acquire()) {
        actor.install_permit.emplace(std::move(*permit));
        return true;
    }
    rt::log::warn(machine_target, "ignored: a restore, migration or WorldOption repair holds this instance's install directory",
        { { "instance", actor.instance }, { "command", command } });
    return false;
}

// Looks at the stuck tree, the orphan and the quarantine but not at live_process, so the caller
// must know that no live server still needs the directory.
void release_install_permit_if_idle(Actor& actor)
{
    if (actor.stuck_tree || actor.orphan || actor.quarantine_reason)
        return;
    actor.install_permit.reset();
}

asio::awaitable<void> delete_runtime_records(Actor& actor)
{
    if (!actor.data_root)
        co_return;
    // The root and id are copied in, so the pool thread does not read the actor's fields.
    auto remove = [root = *actor.data_root, id = actor.spec.id] { return core::remove_runtime_records(root, id); };
    auto removed = co_await rt::on_blocking_pool(std::move(remove));
    if (!removed)
        rt::log::warn(machine_target,
            "the reattach record for this instance could not be deleted; the next launch of Hostwarden will find it, see that the process is gone, "
            "and delete it then",
            { { "instance", actor.instance }, { "error", removed.error() } });
}

asio::awaitable<void> settings_write_back(Actor& actor)
{
    // Work is due for a save not yet taken, or for one that an earlier call or enter_orphaned left
    // pending.
    bool const fresh = actor.settings_watch.sender_alive() && actor.settings_watch.has_changed();
    if (!fresh && !actor.write_back_pending)
        co_return;
    auto saved = actor.settings_watch.take();
    // The channel starts out empty, so without a save there is nothing to put back and no retry to
    // keep.
    if (!saved) {
        actor.write_back_pending = false;
        co_return;
    }
    auto path = core::settings_ini_path(actor.spec.install_dir);
    auto write = [path, document = core::ini::clone_ini_document(*saved)] { return core::ini::save_settings_ini(path, document); };
    auto written = co_await rt::on_blocking_pool(std::move(write));
    if (written) {
        actor.write_back_pending = false;
        rt::log::info(machine_target, "the server rewrote its settings file on the way out; Hostwarden's saved settings were written back over it",
            { { "instance", actor.instance }, { "settings", path.string() } });
        co_return;
    }
    // Lets the next call past the early return even if no newer save has arrived.
    actor.write_back_pending = true;
    rt::log::error(machine_target,
        "could not restore the saved settings after the server rewrote them on exit; the settings file on disk is the one the server left behind, "
        "and Hostwarden will write its saved settings back over it at the next exit",
        { { "instance", actor.instance }, { "settings", path.string() }, { "error", written.error() } });
}

void adopt_published_spec(Actor& actor)
{
    if (!actor.spec_watch.sender_alive() || !actor.spec_watch.has_changed())
        return;
    auto published = actor.spec_watch.take();
    // Compared before the move below replaces the old spec. A change to max_players alone leaves
    // this false and keeps the current control client.
    bool const endpoint_moved = published.ports.rest != actor.spec.ports.rest || published.admin_password != actor.spec.admin_password;
    rt::log::info(machine_target, "adopting the spec published since the last launch",
        { { "instance", actor.instance }, { "port", published.ports.rest }, { "players", published.max_players }, { "endpoint_moved", endpoint_moved } });
    actor.spec = std::move(published);
    if (!endpoint_moved)
        return;
    // Both the holder and the function inside it can be empty, so both are tested.
    if (actor.control_factory && *actor.control_factory) {
        rt::log::info(machine_target, "the admin endpoint moved; rebuilding the control client", { { "instance", actor.instance }, { "rest_port", actor.spec.ports.rest } });
        actor.control = (*actor.control_factory)(actor.spec);
    } else {
        rt::log::warn(machine_target, "the admin endpoint moved but this actor has no control factory; it keeps talking to the endpoint it was built for",
            { { "instance", actor.instance }, { "rest_port", actor.spec.ports.rest } });
    }
}

// The threshold lives in the spec and lasts until adopt_published_spec replaces the spec;
// auto_restart lies outside it and is not touched by that.
void apply_runtime_setting(Actor& actor, ActorCommand const& command)
{
    if (auto const* threshold = command.get_if<command::SetRssThreshold>()) {
        actor.spec.rss_restart_mb = threshold->mb;
        return;
    }
    if (auto const* restart = command.get_if<command::SetAutoRestart>()) {
        actor.auto_restart = restart->enabled;
        return;
    }
    rt::log::error(machine_target, "non-setting command reached the runtime-setting helper", { { "instance", actor.instance }, { "command", command.name() } });
}

// Whole percent, rounded down: 42.9 gives 42, while NaN and -1 give 0.
std::uint32_t progress_bucket(float pct)
{
    if (std::isnan(pct) || pct < 0.0f)
        return 0;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    // Converting a float beyond the target's range is undefined, so it is capped first. The
    // comparison uses double because float cannot hold 4294967295 exactly.
    if (static_cast<double>(pct) >= static_cast<double>(top))
        return top;
    return static_cast<std::uint32_t>(pct);
}

core::ProgressCallback install_progress_callback(Actor& actor)
{
    if (!actor.notes)
        return [](core::SteamProgress const&) { };
    // The callback owns this state and never touches the actor. Copies of the callback share one
    // throttle.
    auto state = std::make_shared<InstallProgressState>();
    state->notes = *actor.notes;
    state->instance = actor.instance;
    state->clock = actor.clock;
    return [state](core::SteamProgress const& progress) { record_install_progress(*state, progress); };
}

void record_install_progress(InstallProgressState& state, core::SteamProgress const& progress)
{
    auto const bucket = progress_bucket(progress.pct);
    // Held through the send, so two threads cannot both pass the check with the same bucket.
    std::lock_guard lock { state.mutex };
    auto const now = state.clock->now();
    // After 42 percent is sent at 10 s, another 42 in the same stage is skipped at 11 s and sent
    // at 12 s, while 43 or a new stage goes out at once.
    if (state.last_sent && bucket == state.last_bucket && progress.stage == state.last_stage
        && (now < *state.last_sent || now - *state.last_sent < std::chrono::seconds(2)))
        return;
    auto status = state.notes.try_send(ActorNote { note::InstallProgress { .progress = progress } });
    if (status == rt::SendStatus::Sent) {
        state.last_bucket = bucket;
        state.last_stage = progress.stage;
        state.last_sent = now;
        return;
    }
    // The throttle does not move for a note nobody got: the next line with the same bucket may send it.
    rt::log::debug(machine_target, "dropping an install-progress note; the bucket stays unrecorded so the next line retries it",
        { { "instance", state.instance }, { "error", send_failure_reason(status) } });
}

// Accepts exactly 32 hex digits, which also keeps separators and dots out of the path built below.
// A failed directory lookup counts as no world instead of throwing.
bool world_dir_exists(std::filesystem::path const& install_dir, std::string_view world_guid)
{
    if (world_guid.size() != 32)
        return false;
    for (char c : world_guid) {
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    std::error_code error;
    return std::filesystem::is_directory(core::save::backup_save_games_root(install_dir) / std::string { world_guid }, error);
}

std::string foreign_world_reason(std::string_view slug, std::string_view world_guid)
{
    return fmt::format("something else is already answering {}'s REST port with world {} open, which is not a world in this install. Free the port "
                       "(or give this instance a different one) before Hostwarden can manage it.",
        slug, world_guid);
}

} // namespace ward::instance

#pragma once

// The small building blocks every part of the instance actor uses: notes, state publication, Broken
// and orphaned, the install-directory permit, the reattach record's deletion, the write-back of the operator's
// saved settings after an exit, adopting a spec saved while the server ran, the two run-time settings, and SteamCMD
// progress without flooding the manager. All run on the actor's own task except the progress callback, which runs
// wherever SteamCMD reports and takes its state's lock. File work runs on the blocking pool. Log target
// `ward_core::actor::machine`; every event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// Offers the note without waiting. No note sender: dropped silently. A full or closed channel: dropped with a
/// DEBUG "dropping an actor note" naming the channel's reason. The actor never blocks on a note.
void send_note(Actor& actor, ActorNote note);

/// A refused-command note: the command's printed name and a static sentence that names the remedy.
void send_refusal(Actor& actor, std::string_view command, std::string_view reason);

/// Replaces the published state and wakes every watcher, then yields once so watchers see it before the actor
/// goes on.
boost::asio::awaitable<void> publish_state(Actor& actor, InstanceState state);

/// Logs ERROR "instance is Broken", gives the permit back when idle, publishes Broken with the reason.
boost::asio::awaitable<void> enter_broken(Actor& actor, std::string reason);

/// A server from an earlier launch still runs and cannot be taken back: marks the REST port for a re-check, owes a
/// settings write-back when settings were saved meanwhile, drops the live process, sends the orphaned note with
/// `note_text` and enters Broken with the long reason built from `why`.
boost::asio::awaitable<void> enter_orphaned(Actor& actor, std::string why, std::string note_text);

/// The long reason `enter_orphaned` publishes.
std::string orphaned_reason(std::string_view slug, std::string_view why);

/// True when the actor holds the permit or took it now (without waiting); false, with a WARN naming the command,
/// when a world operation holds it.
bool acquire_install_permit(Actor& actor, std::string_view command);

/// Gives the permit back unless a stuck tree, an orphan or a quarantine reason keeps the install directory shut.
void release_install_permit_if_idle(Actor& actor);

/// Deletes `<data root>/instances/<id>.runtime` and the legacy `.runtime.json` (both always tried; a missing file is
/// no error); a failure is only logged. Nothing without a data root.
boost::asio::awaitable<void> delete_runtime_records(Actor& actor);

/// After the server has exited: writes the operator's saved settings back over the file the server rewrote on its
/// way out, when settings were saved since the launch or an earlier write-back is still owed.
boost::asio::awaitable<void> settings_write_back(Actor& actor);

/// Before each launch: takes a spec published since the last one, rebuilding the control client when the REST port
/// or the admin password moved (with a control factory; without one the old client is kept, with a WARN).
void adopt_published_spec(Actor& actor);

/// SetRssThreshold sets the definition's `rss_restart_mb`, SetAutoRestart `auto_restart`; any other command is an ERROR
/// and changes nothing.
void apply_runtime_setting(Actor& actor, ActorCommand const& command);

/// What one progress callback remembers, behind its lock.
struct InstallProgressState {
    std::mutex mutex;
    NoteSender notes;
    std::string instance;
    rt::Clock* clock { &rt::real_clock() };
    std::uint32_t last_bucket { 0 };
    core::SteamStage last_stage { core::SteamStage::Other };
    /// None until a note was accepted, so the first progress line always produces one.
    std::optional<rt::Clock::SteadyTime> last_sent;
};

/// A progress callback for SteamOps: over a fresh progress state with a note sender, ignoring everything without.
core::ProgressCallback install_progress_callback(Actor& actor);

/// The callback's body: one note per whole percent or stage change, or after 2 s of the same; a note the channel
/// refused is not remembered, so the next line retries it.
void record_install_progress(InstallProgressState& state, core::SteamProgress const& progress);

/// The whole-percent bucket of a percentage: truncated; NaN or negative is 0, above 2^32 - 1 is 2^32 - 1.
std::uint32_t progress_bucket(float pct);

/// True when the GUID is exactly 32 ASCII hexadecimal digits and `<install dir>/Pal/Saved/SaveGames/0/<guid>` is an
/// existing directory.
bool world_dir_exists(std::filesystem::path const& install_dir, std::string_view world_guid);

/// "something else is already answering <slug>'s REST port with world <guid> open, which is not a world in this
/// install. Free the port (or give this instance a different one) before Hostwarden can manage it."
std::string foreign_world_reason(std::string_view slug, std::string_view world_guid);

} // namespace ward::instance

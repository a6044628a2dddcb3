#pragma once

// The gate in front of the actor's update pipeline for an operator's press: whether an update (or a verify) may
// run now, whether the depot really has something newer, and whether the world can be archived and the volume has
// room. Only the branch that dispatches writes the "started" console line and queues `Update`; every refusal is an
// InvalidSpec sentence and changes nothing. Log target `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/routing.h>

namespace ward::instance {

class InstanceManager;

/// The console line of a dispatched update.
inline constexpr std::string_view update_started_text
    = "Update started: this server is being drained (announce, save, stop) before SteamCMD downloads over its install.";
/// The console line of a dispatched verify.
inline constexpr std::string_view verify_started_text
    = "Verify started: this server is being drained (announce, save, stop) before SteamCMD re-checks every installed file.";

/// Whether the pipeline can archive the world and has room on the install's volume: the backup-root rule, then the
/// free space the policy asks for `work`. Reads the disk: blocking pool. "unknown instance {id}" for an id not
/// registered.
core::CoreErrorOr<void> preflight_update(InstanceManager& manager, core::InstanceId id, SteamWork work);

/// The single-instance update: the state gate, SteamCMD made present and the remote build asked for within the
/// policy's `remote_answer_limit` (both dropped when it passes: the "did not answer within" sentence), the build
/// comparison, the preflight, then the dispatch. True: an Update was queued; false: already current, nothing done.
boost::asio::awaitable<core::CoreErrorOr<bool>> update_if_behind(std::shared_ptr<InstanceManager> manager, core::InstanceId id);

/// The dispatch step of a batch that already knows the remote build: the installed build read again (an older
/// remote is the depot-regression refusal), the current state read, the "started" line, then `Update` with
/// `validate` when the installed build is unknown or the instance is not settled.
boost::asio::awaitable<core::CoreErrorOr<void>> update_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::uint64_t remote);

/// A verify: the state gate (settledness plays no part), the "started" line, then `Update` without a target build
/// and with `validate`. The caller has run `preflight_update` for `SteamWork::Verify`.
boost::asio::awaitable<core::CoreErrorOr<void>> verify_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id);

} // namespace ward::instance

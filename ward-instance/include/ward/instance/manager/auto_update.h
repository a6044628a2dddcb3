#pragma once

// The automatic update dispatch: one detached task per automatic update the remote build watch hands out. It warns
// the players of a running server through the REST announce, waits the announcement time, and queues `Update` for
// the build through the manager's command routing; the outcome goes into the watch's shared maps, so the watch can
// tell a refused or never-started update from one in progress. The update itself is the actor's.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/manager/update_records.h>

namespace ward::instance {

class InstanceManager;

/// Whether the dispatch warns the players first (the instance was Running when the watch decided).
enum class Announcement : std::uint8_t { Skip, Announce };

/// Everything one dispatch task owns.
struct AutoUpdateDispatch {
    std::shared_ptr<InstanceManager> manager {};
    /// The instance's definition as the watch listed it.
    core::InstanceSpec spec {};
    std::uint64_t remote { 0 };
    std::uint32_t announce_secs { 0 };
    Announcement announcement { Announcement::Skip };
    std::shared_ptr<DispatchRecords> dispatch_records {};
    std::shared_ptr<AnnounceRecords> announce_records {};
};

/// The text the server broadcasts: "Server update in {announce_secs}s".
std::string update_announcement_text(std::uint32_t announce_secs);

/// The actor's two counters: the commands it took from its mailbox, and the count of the last Update it refused.
struct ActorCounters {
    std::uint64_t commands { 0 };
    std::uint64_t refused { 0 };
    bool operator==(ActorCounters const&) const = default;
};
/// Both counters of a registered instance (the entries lock held while copying), or none.
std::optional<ActorCounters> actor_counters(InstanceManager& manager, core::InstanceId id);

/// The dispatch task: announce (unless skipped, or this build was announced less than an hour ago), wait, send
/// `Update` for the build, then complete the record, or forget it when the send failed so the next pass retries.
boost::asio::awaitable<void> run_auto_update_dispatch(AutoUpdateDispatch dispatch);

/// Starts the dispatch as a detached task of the manager.
void spawn_auto_update_dispatch(AutoUpdateDispatch dispatch);

} // namespace ward::instance

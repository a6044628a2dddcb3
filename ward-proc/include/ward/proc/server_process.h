#pragma once

// The handle of a supervised or adopted server process. Dropping it never ends the server.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/proc/exit_state.h>
#include <ward/proc/liveness/snapshot.h>
#include <ward/proc/log_pump/log_pump.h>

namespace ward::proc {

/// Lists a tree's live members, root first, as `tree_pids` does, but on the calling thread (blocking). It holds
/// what it needs of the tree by itself, so it may outlive the handle it came from: then it lists whatever of the
/// tree is left.
using TreeLister = std::function<core::CoreErrorOr<std::vector<std::uint32_t>>()>;

/// A running server as its owner (an instance actor) sees it. Exit watches and output receivers may be read
/// from any thread.
class ServerProcess {
public:
    virtual ~ServerProcess() = default;

    /// The root process id.
    virtual std::uint32_t pid() const = 0;
    /// True until the root's exit is proven and no process of its job is left (an unreadable count is running).
    /// Asynchronous because the count is a scan of /proc, which runs on the blocking pool.
    virtual boost::asio::awaitable<bool> is_running() = 0;
    /// How many processes of the tree are alive now: the job's count (zombies excluded), and at least 1 while the
    /// root's exit is not proven. Zero is the one proof that the whole tree is down; a job that cannot be counted is
    /// "kill unverified: ..." (cause KillUnverified), never zero. Asynchronous: the count is a scan of /proc.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::size_t>> active_count() = 0;
    /// The process ids of the tree's live members: the root first while it lives, then the others. For questions
    /// about what the tree holds (who listens on the server's port); a pid is fresh only for the moment of the scan.
    /// A job that cannot be listed is "kill unverified: ...". Asynchronous: the list is a scan of /proc.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::vector<std::uint32_t>>> tree_pids() = 0;
    /// A blocking lister of the same members for code already on the blocking pool (the REST client's proof of
    /// its listener). Empty when this handle cannot give one: then nothing can be proven about the tree.
    virtual TreeLister tree_lister() { return {}; }
    /// A blocking lister of the members the job knows without a scan of the machine (its cgroup, else its root
    /// and the members found before), for a proof that wants to be cheap: what it lists are members, what it
    /// misses may be members too. Empty when this handle cannot give one.
    virtual TreeLister likely_members_lister() { return {}; }
    /// The root's exit code; absent after a requested kill. An error when the exit could not be observed.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit() = 0;
    /// The root's exit as a first_ready source; each watch is independent of the others.
    virtual ExitWatch exit_watch() = 0;
    /// Ends the whole tree; success only when the job's count reached zero ("kill unverified: ..." otherwise).
    virtual boost::asio::awaitable<core::CoreErrorOr<void>> kill_tree() = 0;
    /// A receiver of every output line published after this call.
    virtual rt::BroadcastReceiver<LogLine> subscribe_output() = 0;
    /// Memory and CPU of the tree from the shared snapshot, fresh within one sample interval: waits for the
    /// refresh it asks for. Blocking (up to one sample interval): called on the blocking pool.
    virtual core::CoreErrorOr<TreeUsage> sample() = 0;
    /// The root's raw start tick, the value the reattach record stores.
    virtual std::optional<std::uint64_t> start_time() const = 0;
};

} // namespace ward::proc

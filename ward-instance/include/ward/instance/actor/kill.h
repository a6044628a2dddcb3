#pragma once

// The kill that refuses to take a failed or unconfirmed kill for a success, and the state an instance falls into
// when its process tree outlives its kill. A server that still runs holds the world open: a restore,
// migration or update written over it would corrupt it.
//
// Mended: every verdict rests on the job's active count (`ServerProcess::active_count`), never on the root alone.
// "The root has exited" never settles a kill or an exit; zero is the one proof, and a count that cannot be read is
// "kill unverified".

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/instance/actor/actor.h>
#include <ward/proc/server_process.h>

namespace ward::instance {

/// What the tree-level count says about a process.
struct TreeVerdict {
    enum class Kind { Down, Running, Unreadable };
    Kind kind { Kind::Unreadable };
    /// The live processes counted (Running).
    std::size_t count { 0 };
    /// Why the count could not be read (Unreadable).
    std::optional<core::CoreError> error;

    bool down() const { return kind == Kind::Down; }
};

/// Asks the process for its tree's active count: Down at zero, Running above, Unreadable when it cannot be counted.
boost::asio::awaitable<TreeVerdict> tree_verdict(proc::ServerProcess& process);

/// True for process control's kill-unverified failure. Judged by the error's cause (`ErrorCause::KillUnverified`,
/// which `proc_error_to_core` sets for the text "kill unverified: ..."), not by searching the text.
bool is_kill_unverified(core::CoreError const& error);

/// Kills the tree, once more on a failure, and answers success only when the tree is proven down; otherwise the
/// text that explains why it cannot be taken as down. Borrows the process; the caller drops it only on success.
/// Log target `ward_core::actor::machine::stop`.
boost::asio::awaitable<std::expected<void, std::string>> kill_tree_verified(proc::ServerProcess& process, std::string_view instance);

/// The long reason of a stuck tree: the failure text, then why the instance is not treated as stopped.
std::string stuck_tree_reason(std::string_view failure);

/// Ends the instance in Broken with the long reason and parks the process in `stuck_tree` (replacing, and dropping,
/// whatever was there); `live_process` is emptied. Publishes Broken whether or not the calling stop publishes its
/// phases. Log target `ward_core::actor::machine::reap`.
boost::asio::awaitable<void> record_stuck_tree(Actor& actor, std::unique_ptr<proc::ServerProcess> process, std::string failure);

} // namespace ward::instance

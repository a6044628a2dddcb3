#pragma once

// A restart is the graceful stop an immediate stop sends, a wait for the drain to end, and a Start: no process
// control of its own, so the front end sees the ordinary stopping, stopped, starting sequence. It answers whether
// a restart actually happened, so that a caller never shows one for a server that was not up, nor reports success
// when another command (the operator's own Stop) took over while the server drained. Concurrent commands are
// detected through the handle's command counter and the mailbox's queue, not prevented.
// Log target `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// True: the stop was followed by a queued Start (the caller follows the state stream from there). False: nothing
/// was cycled, because the instance was not Running or another command was issued during the drain. Fails with the
/// unknown-instance error, the actor-gone error (Proc), or the port check's refusal (the instance stays stopped).
/// Holds no lock while it waits.
boost::asio::awaitable<core::CoreErrorOr<bool>> restart_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id);

} // namespace ward::instance

/*
 * Drops each notification after logging its text at debug level, and reports success to the
 * caller.
 */
#include <ward/core/seams/notifier.h>

#include <ward/rt/log.h>

namespace ward::core {

boost::asio::awaitable<CoreErrorOr<void>> NoopNotifier::notify(Notification notification)
{
    rt::log::debug("ward_core::seams::notify", dropped_message, { { "event", notification.text() } });
    co_return CoreErrorOr<void> {};
}

} // namespace ward::core

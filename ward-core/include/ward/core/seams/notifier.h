#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <ward/core/error/core_error.h>
#include <ward/core/seams/notification.h>

namespace ward::core {

/// Delivers a notification to the operator's chosen channel; usable from several tasks at once.
class Notifier {
public:
    virtual ~Notifier() = default;

    /// Sends one notification; a delivery failure of the channel comes back as a CoreError.
    virtual boost::asio::awaitable<CoreErrorOr<void>> notify(Notification notification) = 0;
};

using NotifierHandle = std::shared_ptr<Notifier>;

/// The notifier used when no channel is configured: logs at debug level and succeeds at once.
class NoopNotifier final : public Notifier {
public:
    static constexpr std::string_view dropped_message = "notification dropped: no channel is configured";

    boost::asio::awaitable<CoreErrorOr<void>> notify(Notification notification) override;
};

} // namespace ward::core

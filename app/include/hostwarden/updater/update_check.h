#pragma once
// One update check, as the window and the background loop see it: the running version, and the newer release
// the signed manifest check offers, if any. A refused release is the check's failure, never "up to date".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <hostwarden/release_trust/manifest_check.h>
#include <hostwarden/wire/app_records.h>
#include <string>

namespace hostwarden::updater {

/// The half-published text for a channel name.
std::string half_published_text(std::string_view channel);

/// Why a check failed: the channel has nothing published at all, or any other failure; with the operator's text.
struct UpdateCheckFailure {
    enum class Kind : std::uint8_t { NotPublished, Failed };
    Kind kind { Kind::Failed };
    std::string text;
};

boost::asio::awaitable<std::expected<UpdateCheckDto, UpdateCheckFailure>> check_app_update(release_trust::UpdateCheckContext context,
                                                                                           release_trust::Channel channel);

} // namespace hostwarden::updater

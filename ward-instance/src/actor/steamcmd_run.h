#pragma once

// The one SteamCMD operation of an install or an update: make sure SteamCMD is there, then install or update the
// server. It owns its arguments, so it can run beside the actor and be abandoned; a cancellation between the two
// steps ends it before SteamCMD starts.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/core/seams/steam_ops.h>

namespace ward::instance::detail {

boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> ensure_then_install(std::shared_ptr<core::SteamOps> steam, std::filesystem::path install_dir,
    std::optional<std::uint64_t> target_buildid, bool validate, core::ProgressCallback progress);

} // namespace ward::instance::detail
